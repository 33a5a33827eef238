// Base64 forms of JSON Web Tokens and PEM files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace runner::auth {

// URL-safe alphabet, no padding (a JWT segment).
std::string Base64UrlEncode(std::string_view data);
// The reverse; padding, the standard alphabet's "+" and "/", and stray bytes
// are refused: "illegal base64 data at input byte N".
core::Result<std::string> Base64UrlDecode(std::string_view text);
// Standard alphabet with padding, line breaks and blanks skipped (a PEM
// body); nullopt when it is not valid.
std::optional<std::string> Base64StdDecodeLoose(std::string_view text);

}  // namespace runner::auth
