#include "runner/output/line_buffer.h"

#include <utility>

namespace runner::output {

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the character that a lead byte starts; 1 for ASCII and for
// bytes that start none.
size_t SequenceLength(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 1;
}

}  // namespace

size_t Utf8CutPoint(std::string_view s, size_t n) {
  // Only the last three bytes can belong to a character that goes on past n.
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(s[n - back]);
    if (IsContinuation(c)) continue;
    return SequenceLength(c) > back ? n - back : n;
  }
  return n;
}

std::vector<std::string> LineBuffer::Absorb(std::string_view p) {
  std::vector<std::string> ready;
  if (size_t nl = p.rfind('\n'); nl != std::string_view::npos) {
    std::string lines;
    lines.reserve(buf_.size() + nl + 1);
    lines.append(buf_);
    lines.append(p.substr(0, nl + 1));
    ready.push_back(std::move(lines));
    buf_.clear();
    p.remove_prefix(nl + 1);
  }
  // What is left of p belongs to the unfinished line.
  while (buf_.size() + p.size() > kMaxPartialLine) {
    size_t fill = kMaxPartialLine - buf_.size();
    buf_.append(p.substr(0, fill));
    p.remove_prefix(fill);
    size_t cut = Utf8CutPoint(buf_, buf_.size());
    ready.emplace_back(buf_, 0, cut);
    buf_.erase(0, cut);
  }
  buf_.append(p);
  return ready;
}

std::optional<std::string> LineBuffer::Remaining() {
  if (buf_.empty()) return std::nullopt;
  std::string rest = std::move(buf_);
  buf_.clear();
  return rest;
}

}  // namespace runner::output
