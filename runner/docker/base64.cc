#include "runner/docker/base64.h"

#include <algorithm>
#include <cstdint>

namespace runner::docker {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view Table(Base64Alphabet a) { return a == Base64Alphabet::kUrl ? kUrl : kStandard; }

}  // namespace

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet) {
  std::string_view table = Table(alphabet);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    size_t n = std::min<size_t>(3, data.size() - i);
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (n > 1) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    if (n > 2) v |= uint8_t(data[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += n > 1 ? table[(v >> 6) & 63] : '=';
    out += n > 2 ? table[v & 63] : '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  std::string_view table = Table(alphabet);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    size_t pos = table.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | uint32_t(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // A last group of one character carries no whole byte.
  if (bits >= 6) return std::nullopt;
  return out;
}

}  // namespace runner::docker
