/*
 * Text helpers without shared state: durations to and from forms such as "1h0m5.5s", quoting,
 * lists, padding, splitting and trimming, lexical path cleaning, and UTF-8 checks. FormatDuration
 * builds its text from right to left, starting with the unit and putting each number in front.
 * Quote, ToValidUtf8 and IsValidUtf8 walk their input through DecodeRune, which reports a bad
 * sequence as length 0; each of them then decides what to do with that one byte.
 */
#include "runner/core/gofmt.h"

#include <cstdint>
#include <limits>

namespace runner::core {

namespace {

// Writes the fraction of v / 10^prec (".125", trailing zeros and a bare point
// omitted) in front of `out`'s end and returns v / 10^prec.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  // Digits come off from the right. Once a non-zero digit is seen, all later ones are kept, so
  // 1050000 with prec 6 skips four zeros, collects "05", inserts ".05" and returns 1.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

// Decodes one UTF-8 sequence at text[i]; returns its length, 0 when invalid.
size_t DecodeRune(std::string_view text, size_t i, char32_t& rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char c = b(0);
  size_t left = text.size() - i;
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  // Tests the bound before reading the byte, so a sequence cut off at the end of the text is
  // invalid rather than read past.
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    rune = ((c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Rejects values that fit in two bytes, and the surrogate range, which is not valid in UTF-8.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    rune = r;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // Below 0x10000 three bytes would do, and 0x10FFFF is the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    rune = r;
    return 4;
  }
  return 0;
}

// Decides what Quote may copy as it stands; the runes refused here are control, invisible or
// unassigned-by-design ones that would be hard to see in a message.
bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;                     // C1 controls
  if (r == 0xAD || r == 0x2028 || r == 0x2029) return false;    // soft hyphen, separators
  if (r >= 0x200B && r <= 0x200F) return false;                 // zero-width and marks
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;  // BOM, non-characters
  if (r >= 0xE000 && r <= 0xF8FF) return false;                 // private use
  return true;
}

const char kHex[] = "0123456789abcdef";

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negated as unsigned, because the smallest int64_t has no positive counterpart and negating it
  // as signed would overflow.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    int prec;
    if (u < 1'000ULL) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      out = "µs";
    } else {
      prec = 6;
      out = "ms";
    }
    // Below one second a single unit is used: 1500000 ns gives ".5" and leaves 1, so the text is
    // "1.5ms".
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    // Strips the nine fraction digits and leaves whole seconds. For 3605.5 s that is 3605: 5 for
    // the seconds, then 60 minutes, written as "0m" with 1 hour in front, giving "1h0m5.5s".
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

// Reads an optional sign and then number-unit pairs, adding each up in nanoseconds: "1h30m" is
// 3600e9 + 30 * 60e9. The sign covers the whole text, and units may come in any order or repeat.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string original(text);
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(original)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // A lone point, or a unit with no number before it, ends here; "1.s" and ".5s" pass, as one
    // digit on either side is enough.
    if (!digits) return invalid();
    // The unit runs up to the next digit or point, so "1m-5s" yields the unit "m-" and is refused
    // as unknown.
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Fail("time: missing unit in duration " + Quote(original));
    long double scale;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "µs" || unit == "μs") {
      scale = 1e3L;
    } else if (unit == "ms") {
      scale = 1e6L;
    } else if (unit == "s") {
      scale = 1e9L;
    } else if (unit == "m") {
      scale = 60e9L;
    } else if (unit == "h") {
      scale = 3600e9L;
    } else {
      return Fail("time: unknown unit " + Quote(unit) + " in duration " + Quote(original));
    }
    total += value * scale;
    // Checked after each pair, before the cast below, since converting an out-of-range floating
    // value to an integer is undefined.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // Decimal fractions are inexact in binary, so half is added before truncating to round to the
  // nearest nanosecond. The total is never negative here; the sign is applied last.
  auto ns = static_cast<int64_t>(total + 0.5L);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

// Wraps the text in double quotes and escapes what would be ambiguous or invisible. Printable
// non-ASCII text is copied byte for byte.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(text, i, r);
    // Only the one bad byte is escaped, and decoding resumes at the next, so valid text after it
    // survives.
    if (n == 0) {
      auto c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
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
        if (IsPrintableRune(r)) {
          out.append(text.substr(i, n));
        } else if (r < 0x80) {
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 0xF];
        } else if (r <= 0xFFFF) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatList(std::span<const std::string> items) {
  return "[" + JoinStrings(items, " ") + "]";
}

// The width counts bytes, not characters, so non-ASCII text gets fewer spaces than its visible
// length suggests. Longer text is returned whole, never cut.
std::string PadRight(std::string_view text, size_t width) {
  std::string out(text);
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

// Gives one more piece than there are separators: "a,,b" has an empty middle piece, and an empty
// text gives one empty piece.
std::vector<std::string> SplitString(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// The result is a view into the caller's text, which must outlive it. Only ASCII white space is
// removed.
std::string_view TrimSpace(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Works on the text alone and never looks at the file system, so symbolic links are not resolved.
// The parts are views into `path`.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it. With none left, it is dropped at the root and kept in a
      // relative path: "/a/../../b" becomes "/b", "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // A relative path that cancels out entirely, such as "a/..", means the current directory.
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    // Skipped so that an empty first element does not turn a relative path into a rooted one.
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(e);
  }
  // Nothing to join gives an empty text, where CleanPath alone would answer ".".
  return joined.empty() ? "" : CleanPath(joined);
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t n = DecodeRune(text, i, r);
    if (n == 0) {
      // The UTF-8 form of U+FFFD, the replacement character, written once for each bad byte; the
      // result can therefore be longer than the input.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// An empty text is valid, and the check stops at the first bad sequence.
bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t n = DecodeRune(text, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace runner::core
