#include "runner/auth/base64url.h"

#include <array>
#include <cstdint>

namespace runner::auth {

namespace {

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::array<int8_t, 256> ReverseOf(std::string_view alphabet) {
  std::array<int8_t, 256> rev{};
  rev.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    rev[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return rev;
}

// Decodes sextets; `bad` gets the offset of the first byte that is not one.
std::optional<std::string> DecodeSextets(std::string_view text, const std::array<int8_t, 256>& rev,
                                         size_t* bad) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      *bad = i;
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // One sextet left over cannot carry a byte.
  if (text.size() % 4 == 1) {
    *bad = text.size() - 1;
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string Base64UrlEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out.push_back(kUrlAlphabet[(n >> 18) & 63]);
    out.push_back(kUrlAlphabet[(n >> 12) & 63]);
    out.push_back(kUrlAlphabet[(n >> 6) & 63]);
    out.push_back(kUrlAlphabet[n & 63]);
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t n = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(data[i + 1]) << 8;
    out.push_back(kUrlAlphabet[(n >> 18) & 63]);
    out.push_back(kUrlAlphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kUrlAlphabet[(n >> 6) & 63]);
  }
  return out;
}

core::Result<std::string> Base64UrlDecode(std::string_view text) {
  static const auto rev = ReverseOf(kUrlAlphabet);
  size_t bad = 0;
  auto out = DecodeSextets(text, rev, &bad);
  if (!out) return core::Fail("illegal base64 data at input byte " + std::to_string(bad));
  return *out;
}

std::optional<std::string> Base64StdDecodeLoose(std::string_view text) {
  static const auto rev = ReverseOf(kStdAlphabet);
  std::string compact;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact.push_back(c);
  }
  if (compact.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && !compact.empty() && compact[compact.size() - 1 - pad] == '=') ++pad;
  std::string_view body(compact.data(), compact.size() - pad);
  size_t bad = 0;
  return DecodeSextets(body, rev, &bad);
}

}  // namespace runner::auth
