// Base64 decoding for the test doubles, kept apart from the runner's own
// codec so that a fault there cannot pass both sides of a test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// RFC 4648 forms: the standard alphabet ("+/") with "=" padding, the URL
// alphabet ("-_") with padding, and the URL alphabet without it (JWS).
enum class Base64Form { kStandard, kUrl, kRawUrl };

// The decoded bytes, or nothing when `text` is not exactly of `form`
// (another alphabet's characters, padding missing or where none belongs).
std::optional<std::string> DecodeBase64(std::string_view text,
                                        Base64Form form = Base64Form::kStandard);

}  // namespace testsupport
