// Base64 in the two alphabets the registry credentials use: the standard one
// ("auth" entries of the Docker CLI configuration) and the URL-safe one
// (the engine's X-Registry-Auth header).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace runner::docker {

enum class Base64Alphabet { kStandard, kUrl };

// With "=" padding.
std::string Base64Encode(std::string_view data, Base64Alphabet alphabet);
// Accepts the text with or without its padding; nullopt on any other byte.
std::optional<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet);

}  // namespace runner::docker
