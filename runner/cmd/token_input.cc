/*
 * Gathers a descriptor's bytes up to a line feed or end of input, checking the length before each
 * append, then strips the line ending and blanks.
 */
#include "runner/cmd/token_input.h"

#include <unistd.h>

#include <cerrno>

#include "core/osfile.h"
#include "core/text.h"

namespace runner::cmd {

core::Result<std::string> ReadTokenLine(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::OsError("read", "/dev/stdin", errno));
    // End of input ends the line too, so empty input gives an empty string, not an error.
    if (n == 0 || c == '\n') break;
    // Room for the carriage return of a line that ends in "\r\n".
    if (line.size() >= kMaxTokenLine + (c == '\r' ? 1 : 0)) {
      return core::Fail("token line longer than " + std::to_string(kMaxTokenLine) + " bytes");
    }
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return std::string(core::TrimSpace(line));
}

}  // namespace runner::cmd
