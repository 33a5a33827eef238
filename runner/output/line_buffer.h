// The bytes of a stream after its last complete line. No lock: the owner
// guards it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace runner::output {

class LineBuffer {
 public:
  // Appends `p`. When the buffered bytes then hold a newline, returns a copy
  // of everything up to and including the last newline and keeps only what
  // follows it; otherwise keeps everything and returns nothing.
  std::optional<std::string> Absorb(std::string_view p);
  // The buffered partial line, emptying the buffer; nothing when it is empty.
  std::optional<std::string> Remaining();

 private:
  std::string buf_;
};

}  // namespace runner::output
