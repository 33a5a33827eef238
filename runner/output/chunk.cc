#include "runner/output/chunk.h"

#include "core/gzip.h"

namespace runner::output {

size_t ChunkLength(std::string_view read, bool is_all_unread) {
  if (is_all_unread) return read.size();
  size_t nl = read.rfind('\n');
  return nl == std::string_view::npos ? read.size() : nl + 1;
}

core::Result<std::string> Gzip(std::string_view data) {
  auto gz = core::GzipCompress(data, core::kGzipDefaultLevel);
  if (!gz) return core::Fail(core::Wrap(gz.error(), "failed to gzip log data"));
  return gz;
}

}  // namespace runner::output
