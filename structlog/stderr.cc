#include "structlog/stderr.h"

#include <unistd.h>

#include "core/osfile.h"

namespace structlog {

void WriteStderr(std::string_view text) {
  // Nothing to do about a failure to report a failure.
  (void)core::WriteAll(STDERR_FILENO, "/dev/stderr", text);
}

}  // namespace structlog
