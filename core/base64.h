// Base64 in the forms the runner meets: the standard and URL-safe alphabets,
// with or without "=" padding. Decoding skips line breaks ("\r", "\n") and
// reports the offset of the first byte it cannot take, as
// "illegal base64 data at input byte N".
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

enum class Base64Alphabet { kStandard, kUrl };
enum class Base64Padding { kPadded, kUnpadded };

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, Base64Padding padding);
Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet,
                                 Base64Padding padding);

}  // namespace core
