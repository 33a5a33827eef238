/*
 * Both directions hand core's Base64 the same alphabet and padding choice, so the decoder takes
 * back what the encoder writes; neither adds checks of its own.
 */
#include "runner/auth/base64url.h"

#include "core/base64.h"

namespace runner::auth {

using core::Base64Alphabet;
using core::Base64Padding;

std::string Base64UrlEncode(std::string_view data) {
  return core::Base64Encode(data, Base64Alphabet::kUrl, Base64Padding::kUnpadded);
}

core::Result<std::string> Base64UrlDecode(std::string_view text) {
  return core::Base64Decode(text, Base64Alphabet::kUrl, Base64Padding::kUnpadded);
}

}  // namespace runner::auth
