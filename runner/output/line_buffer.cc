#include "runner/output/line_buffer.h"

#include <utility>

namespace runner::output {

std::optional<std::string> LineBuffer::Absorb(std::string_view p) {
  size_t nl = p.rfind('\n');
  if (nl == std::string_view::npos) {
    buf_.append(p);
    return std::nullopt;
  }
  // The common case, no partial line waiting: copy the whole lines straight
  // out of the input instead of through the buffer.
  std::string lines;
  lines.reserve(buf_.size() + nl + 1);
  lines.append(buf_);
  lines.append(p.substr(0, nl + 1));
  buf_.assign(p.substr(nl + 1));
  return lines;
}

std::optional<std::string> LineBuffer::Remaining() {
  if (buf_.empty()) return std::nullopt;
  std::string rest = std::move(buf_);
  buf_.clear();
  return rest;
}

}  // namespace runner::output
