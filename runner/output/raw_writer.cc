/*
 * Passes bytes straight to a sink without buffering, turning a failed descriptor write's errno
 * into an Error.
 */
#include "runner/output/raw_writer.h"

#include <string>
#include <utility>

#include "core/osfile.h"

namespace runner::output {

RawWriter::RawWriter(std::shared_ptr<ByteWriter> w) : w_(std::move(w)) {}

WriteResult RawWriter::Write(std::string_view p) { return w_->Write(p); }

WriteResult FdWriter::Write(std::string_view p) {
  core::Written w = core::WriteFully(fd_, p);
  if (w.error != 0) {
    // The count goes back beside the error, so a partial write stays visible.
    return {w.count, core::Error::New(std::string("write: ") + core::ErrnoText(w.error))};
  }
  return {w.count, std::nullopt};
}

}  // namespace runner::output
