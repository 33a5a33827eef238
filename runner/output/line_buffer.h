// The bytes of a stream after its last complete line. No lock: the owner
// guards it.
//
// A stream that never ends its line (a progress bar that only uses "\r",
// `tr '\0' a < /dev/zero`) must not make the runner hold all of it: once
// more than kMaxPartialLine bytes of one line wait, the first of them are
// handed on as a line of their own, cut where no UTF-8 character is split.
// Nothing is lost: the pieces of a long line, in order, are that line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner::output {

class LineBuffer {
 public:
  // The most bytes of an unfinished line that wait; well under a chunk of
  // the step log.
  static constexpr size_t kMaxPartialLine = 64 << 10;

  // Appends `p` and returns what is ready, in order: when the buffered bytes
  // hold a newline, a copy of everything up to and including the last one;
  // then, while more than kMaxPartialLine bytes of the unfinished line wait,
  // a piece of at most that many from its front, without a newline, to be
  // handed on as one line. Keeps the rest.
  std::vector<std::string> Absorb(std::string_view p);
  // The buffered partial line, emptying the buffer; nothing when it is empty.
  std::optional<std::string> Remaining();

 private:
  std::string buf_;
};

// The length of the longest front of `s` of at most `n` bytes (n <= s.size())
// that does not end inside a UTF-8 character; at least n - 3.
size_t Utf8CutPoint(std::string_view s, size_t n);

}  // namespace runner::output
