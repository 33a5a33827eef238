// The Base64 form of JSON Web Token segments.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace runner::auth {

// URL-safe alphabet, no padding (a JWT segment).
std::string Base64UrlEncode(std::string_view data);
// The reverse; padding, the standard alphabet's "+" and "/", and stray bytes
// are refused: "illegal base64 data at input byte N".
core::Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace runner::auth
