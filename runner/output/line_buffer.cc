#include "runner/output/line_buffer.h"

#include <utility>

namespace runner::output {

namespace {

// A joined text's storage larger than this is given back after use.
constexpr size_t kMaxJoinedKept = 4 * LineBuffer::kMaxPartialLine;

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

std::string_view LineBuffer::Join(std::string_view from_buf, std::string_view from_p) {
  std::string& joined = joined_[joined_used_++];
  // A line longer than a write or two is not kept for the next.
  if (joined.capacity() > kMaxJoinedKept) std::string().swap(joined);
  joined.assign(from_buf).append(from_p);
  return joined;
}

std::span<const std::string_view> LineBuffer::Absorb(std::string_view p) {
  ready_.clear();
  joined_used_ = 0;
  // The unfinished line is `owned` (what is left of buf_, at its end)
  // followed by `rest` (of p).
  std::string_view owned = buf_;
  std::string_view rest = p;
  if (size_t nl = p.rfind('\n'); nl != std::string_view::npos) {
    if (owned.empty()) {
      ready_.push_back(p.substr(0, nl + 1));
    } else {
      size_t first = p.find('\n');
      ready_.push_back(Join(owned, p.substr(0, first + 1)));
      if (first < nl) ready_.push_back(p.substr(first + 1, nl - first));
      owned = {};
    }
    rest.remove_prefix(nl + 1);
  }
  while (owned.size() + rest.size() > kMaxPartialLine) {
    if (owned.empty()) {
      size_t cut = Utf8CutPoint(rest, kMaxPartialLine);
      ready_.push_back(rest.substr(0, cut));
      rest.remove_prefix(cut);
      continue;
    }
    // A piece that begins in buf_: the front kMaxPartialLine bytes joined.
    std::string_view piece = Join(owned, rest.substr(0, kMaxPartialLine - owned.size()));
    size_t cut = Utf8CutPoint(piece, piece.size());
    ready_.push_back(piece.substr(0, cut));
    if (cut >= owned.size()) {
      rest.remove_prefix(cut - owned.size());
      owned = {};
    } else {
      owned.remove_prefix(cut);  // a character cut at buf_'s very end
    }
  }
  if (owned.empty()) {
    buf_.assign(rest);
  } else {
    buf_.erase(0, buf_.size() - owned.size());
    buf_.append(rest);
  }
  return ready_;
}

std::optional<std::string> LineBuffer::Remaining() {
  if (buf_.empty()) return std::nullopt;
  std::string rest = std::move(buf_);
  buf_.clear();
  return rest;
}

}  // namespace runner::output
