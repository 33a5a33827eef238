/*
 * Turns bytes into base64 text three at a time and back four characters at a time, with one code
 * path for both alphabets and both padding styles. Encoding indexes a 64-character table; decoding
 * looks each byte up in the inverse of that table. The decoder walks the text once and returns at
 * its end, at valid padding or at the first byte it refuses.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace core {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view Table(Base64Alphabet a) { return a == Base64Alphabet::kUrl ? kUrl : kStandard; }

struct Reverse {
  std::array<int8_t, 256> values;
  explicit Reverse(std::string_view table) {
    // -1 marks a byte outside the alphabet, which is why the element type is signed; real values
    // run from 0 to 63.
    values.fill(-1);
    for (size_t i = 0; i < table.size(); ++i) {
      values[static_cast<unsigned char>(table[i])] = static_cast<int8_t>(i);
    }
  }
};

const Reverse& ReverseOf(Base64Alphabet a) {
  static const Reverse standard(kStandard);
  static const Reverse url(kUrl);
  return a == Base64Alphabet::kUrl ? url : standard;
}

bool LineBreak(char c) { return c == '\n' || c == '\r'; }

Error Illegal(size_t at) {
  return Error::New("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, Base64Padding padding) {
  std::string_view table = Table(alphabet);
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    size_t n = std::min<size_t>(3, data.size() - i);
    // Going through uint8_t keeps a negative char from sign-extending over the other bytes.
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (n > 1) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    if (n > 2) v |= uint8_t(data[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    if (n > 1) {
      out += table[(v >> 6) & 63];
    } else if (padding == Base64Padding::kPadded) {
      out += '=';
    }
    if (n > 2) {
      out += table[v & 63];
    } else if (padding == Base64Padding::kPadded) {
      out += '=';
    }
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet,
                                 Base64Padding padding) {
  const auto& rev = ReverseOf(alphabet).values;
  const bool padded = padding == Base64Padding::kPadded;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  for (;;) {
    // One group of up to four characters.
    uint32_t acc = 0;
    size_t got = 0;
    bool ended_by_padding = false;
    while (got < 4) {
      if (i == text.size()) {
        if (got == 0) return out;
        // A lone character holds six bits, too few for a byte. With padding required, "aGVsbG8"
        // ends at i = 7 with got = 3, so the error names byte 4.
        if (got == 1 || padded) return Fail(Illegal(i - got));
        break;
      }
      char c = text[i++];
      int8_t v = rev[static_cast<unsigned char>(c)];
      if (v >= 0) {
        acc = (acc << 6) | static_cast<uint32_t>(v);
        ++got;
        continue;
      }
      if (LineBreak(c)) continue;
      if (c != '=' || !padded || got < 2) return Fail(Illegal(i - 1));
      if (got == 2) {
        while (i < text.size() && LineBreak(text[i])) ++i;
        if (i == text.size()) return Fail(Illegal(text.size()));
        if (text[i] != '=') return Fail(Illegal(i));
        ++i;
      }
      while (i < text.size() && LineBreak(text[i])) ++i;
      // Only line breaks may follow the padding: "aGk=aGk=" fails at byte 4.
      if (i < text.size()) return Fail(Illegal(i));
      ended_by_padding = true;
      break;
    }
    // Left-aligns a short group in 24 bits: two characters give 12 bits, shifted by 12, so the
    // first byte always sits at bit 16.
    acc <<= 6 * (4 - got);
    out.push_back(static_cast<char>(acc >> 16));
    if (got > 2) out.push_back(static_cast<char>((acc >> 8) & 0xff));
    if (got > 3) out.push_back(static_cast<char>(acc & 0xff));
    if (ended_by_padding || got < 4) return out;
  }
}

}  // namespace core
