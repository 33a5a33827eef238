#include "core/json_string.h"

#include <array>

#include "core/text.h"
#include "core/utf8.h"

namespace core {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes copied as they are: printable ASCII other than the quote and the
// backslash, for the HTML-safe form other than < > & as well, and for the
// byte form every byte from 0x80 up.
constexpr std::array<bool, 256> PlainBytes(JsonEscaping escaping) {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  if (escaping == JsonEscaping::kHtmlSafe) t['<'] = t['>'] = t['&'] = false;
  if (escaping == JsonEscaping::kBytes) {
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  }
  return t;
}
constexpr std::array<bool, 256> kPlainBytes = PlainBytes(JsonEscaping::kBytes);
constexpr std::array<bool, 256> kPlainStandard = PlainBytes(JsonEscaping::kStandard);
constexpr std::array<bool, 256> kPlainHtmlSafe = PlainBytes(JsonEscaping::kHtmlSafe);

const std::array<bool, 256>& Plain(JsonEscaping escaping) {
  switch (escaping) {
    case JsonEscaping::kBytes:
      return kPlainBytes;
    case JsonEscaping::kStandard:
      return kPlainStandard;
    case JsonEscaping::kHtmlSafe:
      break;
  }
  return kPlainHtmlSafe;
}

void AppendUnicodeEscape(std::string& out, unsigned code) {
  char esc[6] = {'\\',
                 'u',
                 kHexDigits[(code >> 12) & 0xF],
                 kHexDigits[(code >> 8) & 0xF],
                 kHexDigits[(code >> 4) & 0xF],
                 kHexDigits[code & 0xF]};
  out.append(esc, sizeof esc);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonEscaping escaping) {
  const std::array<bool, 256>& plain = Plain(escaping);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {  // not in the byte form: its every byte is plain
      char32_t code_point;
      size_t n = DecodeUtf8(s, i, code_point);
      if (n == 0) {
        out.append(kReplacement);
        i += 1;
      } else if (escaping == JsonEscaping::kHtmlSafe &&
                 (code_point == 0x2028 || code_point == 0x2029)) {
        // U+2028 and U+2029 end a line in JavaScript source.
        AppendUnicodeEscape(out, code_point);
        i += n;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:  // other control characters, and < > & when HTML-safe
        AppendUnicodeEscape(out, c);
        break;
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace core
