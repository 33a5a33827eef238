/*
 * Splits log bytes at line ends and gzips the pieces for upload.
 */
#include "runner/output/chunk.h"

namespace runner::output {

size_t ChunkLength(std::string_view read, bool is_all_unread) {
  if (is_all_unread) return read.size();
  size_t nl = read.rfind('\n');
  // The + 1 keeps the newline in the chunk: "a\nb\nc" gives 3 + 1 = 4.
  return nl == std::string_view::npos ? read.size() : nl + 1;
}

core::Result<std::string_view> ChunkCompressor::Gzip(std::string_view data) {
  core::Result<std::string_view> gz = gzip_.Compress(data);
  if (!gz) return core::Fail(core::Wrap(gz.error(), "failed to gzip log data"));
  return gz;
}

}  // namespace runner::output
