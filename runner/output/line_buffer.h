// The bytes of a stream after its last complete line. No lock: the owner
// guards it.
//
// A stream that never ends its line (a progress bar that only uses "\r",
// `tr '\0' a < /dev/zero`) must not make the runner hold all of it: once
// more than kMaxPartialLine bytes of one line wait, the first of them are
// handed on as a line of their own, cut where no UTF-8 character is split.
// Nothing is lost: the pieces of a long line, in order, are that line.
//
// What a write makes ready is handed on where it lies, in the caller's
// bytes: only a line begun in an earlier write is copied (joined with its
// end), and the unfinished rest, which has to outlive the write.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace runner::output {

class LineBuffer {
 public:
  // The most bytes of an unfinished line that wait; well under a chunk of
  // the step log.
  static constexpr size_t kMaxPartialLine = 64 << 10;

  // Takes `p` and returns what is ready, in order: the whole lines up to
  // and including its last newline, as one or two texts that end in a
  // newline (two when the first line began in an earlier write: that line
  // first); then, while more than kMaxPartialLine bytes of the unfinished
  // line wait, a piece of at most that many from its front, without a
  // newline, to be handed on as one line. Keeps the rest. The texts point
  // into `p` or into the buffer: valid until the next call and while `p`'s
  // bytes are.
  std::span<const std::string_view> Absorb(std::string_view p);
  // The buffered partial line, emptying the buffer; nothing when it is empty.
  std::optional<std::string> Remaining();

 private:
  // A text that begins in buf_ and ends in the write: a copy, in the next
  // of joined_.
  std::string_view Join(std::string_view from_buf, std::string_view from_p);

  std::string buf_;
  std::vector<std::string_view> ready_;
  // The joined texts of one call: at most two (see Absorb), their storage
  // kept from call to call.
  std::array<std::string, 2> joined_;
  size_t joined_used_ = 0;
};

// The length of the longest front of `s` of at most `n` bytes (n <= s.size())
// that does not end inside a UTF-8 character; at least n - 3.
size_t Utf8CutPoint(std::string_view s, size_t n);

}  // namespace runner::output
