/*
 * Turns text into other text: quoted, hexadecimal, joined, split, padded, case-folded and trimmed
 * forms, and flag words into booleans. Quote walks the text by decoded UTF-8 sequences, while the
 * other functions work on single bytes and need no valid encoding. The functions keep no state.
 * SplitString copies what SplitView finds, and ParseBool quotes the text it refuses.
 */
#include "core/text.h"

#include "core/utf8.h"

namespace core {

namespace {

bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;                     // C1 controls
  if (r == 0xAD || r == 0x2028 || r == 0x2029) return false;    // soft hyphen, separators
  if (r >= 0x200B && r <= 0x200F) return false;                 // zero-width and marks
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;  // BOM, non-characters
  if (r >= 0xE000 && r <= 0xF8FF) return false;                 // private use
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = DecodeUtf8(text, i, r);
    // One bad byte is escaped and decoding starts again at the next, so the loop moves on for any
    // input.
    if (n == 0) {
      auto c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
      ++i;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (IsPrintable(r)) {
          out.append(text.substr(i, n));
        } else if (r < 0x80) {
          out += "\\x";
          out += kHexDigits[r >> 4];
          out += kHexDigits[r & 0xF];
        } else if (r <= 0xFFFF) {
          out += "\\u";
          // Four digits from the top down: U+2028 is shifted by 12, 8, 4 and 0, giving 2, 0, 2 and
          // 8.
          for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(r >> shift) & 0xF];
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out += kHexDigits[(r >> shift) & 0xF];
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Unsigned first: where char is signed, a byte such as 0xAB would shift to a negative index.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

std::string FormatList(std::span<const std::string> items) {
  return "[" + JoinStrings(items, " ") + "]";
}

std::string PadRight(std::string_view text, size_t width) {
  std::string out(text);
  // Tested before subtracting, as the sizes are unsigned; a text already wider is returned whole,
  // not cut.
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string JoinStrings(std::span<const std::string> items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::vector<std::string> SplitString(std::string_view text, char sep) {
  const std::vector<std::string_view> pieces = SplitView(text, sep);
  return std::vector<std::string>(pieces.begin(), pieces.end());
}

std::vector<std::string_view> SplitView(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest after the last separator is a piece even when empty, so three separators give
      // four pieces: "a,,b," ends with an empty one. A start equal to the size is still valid for
      // substr.
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string AsciiStrToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiToLower(c);
  return out;
}

std::string AsciiStrToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiToUpper(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Folding keeps the length, so unequal sizes settle it, and b[i] stays in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  }
  return true;
}

// Only narrows the view: the result points into the caller's text and must not outlive it. A text
// of nothing but blanks ends up empty.
std::string_view TrimSpace(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Fail("parsing " + Quote(text) + ": invalid syntax");
}

}  // namespace core
