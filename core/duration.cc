/*
 * Turns nanosecond counts into text such as "1m30s" and back. Formatting builds the string from
 * its end: the unit goes in first, then fraction, whole number and larger units are put in front,
 * and the sign comes last. Parsing takes off the sign, adds up number and unit pairs in long
 * double nanoseconds, and applies the sign to the rounded sum.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>

#include "core/text.h"

namespace core {

namespace {

// Writes the fraction of v / 10^prec (".125", trailing zeros and a bare point
// omitted) in front of `out`'s end and returns v / 10^prec.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  // Digits come off the low end, and nothing is kept until the first one that is not zero. With v
  // = 1500 and prec = 3 the two zeros are dropped, "5" is kept, ".5" goes before the unit and 1 is
  // returned.
  std::string frac;
  bool print = false;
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

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude, 2^63, does
  // not fit in the signed type.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below one second a single unit is used, the largest that leaves a whole part of at least 1;
  // prec is its power of ten in nanoseconds.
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
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    // Smaller units stay once a larger one appears, even at zero: 3605 seconds give "5s", then
    // "0m", then "1h", so "1h0m5s".
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        // Hours are the largest unit and are not reduced: 90000 seconds give "25h0m0s".
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // The view is consumed while parsing, but errors quote the whole input.
  const std::string original(text);
  auto invalid = [&] { return Fail("time: invalid duration " + Quote(original)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone, so "-0" and "+0" pass as well.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    // One digit on either side of the point is enough: ".5s" and "5.s" are read, ".s" is not.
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
    if (!digits) return invalid();
    // The unit runs up to the next digit or point, so in "1h30m" it is "h" and the loop goes on
    // with "30m".
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Fail("time: missing unit in duration " + Quote(original));
    long double scale;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "µs" || unit == "μs") {
      // The micro sign and the Greek mu look alike but are different bytes in UTF-8.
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
    // Pairs may repeat and come in any order: "30m1h" equals "1h30m".
    total += value * scale;
    // Checked before the conversion below, since converting an out-of-range value to int64_t is
    // undefined. "2562048h" is refused here.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // NOLINTNEXTLINE(bugprone-incorrect-roundings): total is never negative, the sign comes after
  auto ns = static_cast<int64_t>(total + 0.5L);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace core
