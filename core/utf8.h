// UTF-8 checks and repair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// Decodes the UTF-8 sequence at text[i] into `code_point`; returns its
// length, 0 when it is not valid UTF-8 (surrogates and overlong forms
// included).
size_t DecodeUtf8(std::string_view text, size_t i, char32_t& code_point);

// Replaces bytes that are not valid UTF-8 with U+FFFD (one per bad byte).
std::string ToValidUtf8(std::string_view text);
bool IsValidUtf8(std::string_view text);

// IsValidUtf8 of a text that comes in pieces, where a sequence can be split
// between two.
class Utf8Checker {
 public:
  void Feed(std::string_view piece);
  // Whether all that was fed is valid UTF-8, ending on a whole sequence.
  bool Valid() const { return valid_ && carry_size_ == 0; }

 private:
  bool valid_ = true;
  // The start of a sequence the last piece ended inside.
  char carry_[4] = {};
  size_t carry_size_ = 0;
};

}  // namespace core
