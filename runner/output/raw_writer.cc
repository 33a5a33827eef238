#include "runner/output/raw_writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/osfile.h"

namespace runner::output {

RawWriter::RawWriter(std::shared_ptr<ByteWriter> w) : w_(std::move(w)) {}

WriteResult RawWriter::Write(std::string_view p) { return w_->Write(p); }

WriteResult FdWriter::Write(std::string_view p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, core::Error::New(std::string("write: ") + core::ErrnoText(errno))};
    }
    done += static_cast<size_t>(n);
  }
  return {done, std::nullopt};
}

}  // namespace runner::output
