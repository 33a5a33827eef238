// The first PEM block of a text: the one reader of the runner's key files
// and built-in public keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace runner::crypto {

struct PemBlock {
  std::string type;   // the word(s) after "BEGIN"
  std::string bytes;  // the decoded body
};

// The first well-formed block (type line, optional headers, base64 body,
// matching end line); text around it is skipped. nullopt when there is none.
std::optional<PemBlock> DecodeFirstPemBlock(std::string_view text);

}  // namespace runner::crypto
