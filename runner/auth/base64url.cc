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

std::optional<std::string> Base64StdDecodeLoose(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\t') compact.push_back(c);
  }
  auto bytes = core::Base64Decode(compact, Base64Alphabet::kStandard, Base64Padding::kPadded);
  if (!bytes) return std::nullopt;
  return *std::move(bytes);
}

}  // namespace runner::auth
