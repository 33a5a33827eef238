/*
 * Turns a format string and a list of arguments into text. Sprintf scans the format, gathers flags
 * and width into a Spec and hands each verb with its argument to Apply, which chooses the form by
 * the argument's type and lets Pad fill up to the width. PlainText supplies the unpadded form, for
 * ordinary output as well as for the marks that report mistakes. Such mistakes do not stop
 * formatting; they appear in the output as "%!" marks. No state is kept between calls.
 */
#include "structlog/printf.h"

#include <charconv>
#include <cmath>

#include "core/duration.h"
#include "core/text.h"
#include "schema/text.h"

namespace structlog {
namespace {

using core::Error;
using google::protobuf::Message;

// The shortest scientific form is made first, just to learn the exponent. 999999 has exponent 5
// and stays fixed, 1000000 gives "1e+06", and 0.00001 gives "1e-05". NaN and infinities must be
// sorted out before, as their texts have no exponent to find.
std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const std::string_view s(sci, static_cast<size_t>(end - sci));
  const size_t e = s.find('e');
  const int exp = std::stoi(std::string(s.substr(e + 1)));
  if (exp < -4 || exp >= 6) {
    // At least two exponent digits: "1e+06", "1.5e-07".
    std::string out(s.substr(0, e + 2));
    std::string digits(s.substr(e + 2));
    if (digits.size() < 2) digits.insert(0, "0");
    return out + digits;
  }
  // Only exponents from -4 to 5 get here, so the fixed form is short and fits easily.
  char fixed[400];
  end = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed).ptr;
  return std::string(fixed, static_cast<size_t>(end - fixed));
}

// The buffer holds 64 bits in the bases used here, at most 20 digits in decimal and 16 in
// hexadecimal. Base 2 would need 64.
std::string UnsignedText(uint64_t u, int base) {
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, u, base).ptr;
  return std::string(buf, static_cast<size_t>(end - buf));
}

// The type's name as bad-verb texts show it.
std::string TypeName(const Arg& arg) {
  // BadVerb and Sprintf test IsNull before they ask for a name, because the message forms are
  // dereferenced here.
  struct Visitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(int64_t) const { return "int"; }
    std::string operator()(uint64_t) const { return "uint"; }
    std::string operator()(double) const { return "float64"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(std::chrono::nanoseconds) const { return "time.Duration"; }
    std::string operator()(const Error&) const { return "error"; }
    std::string operator()(const Message* m) const { return "*" + m->GetDescriptor()->full_name(); }
    std::string operator()(const std::shared_ptr<const Message>& m) const {
      return "*" + m->GetDescriptor()->full_name();
    }
  };
  return std::visit(Visitor{}, arg.value());
}

// Width and flags are not applied: "%5d" with true gives "%!d(bool=true)".
std::string BadVerb(char verb, const Arg& arg) {
  std::string out = "%!";
  out.push_back(verb);
  out.push_back('(');
  if (arg.IsNull()) {
    out += "<nil>";
  } else {
    out += TypeName(arg) + "=" + PlainText(arg);
  }
  out.push_back(')');
  return out;
}

// The flags and width of one directive. Width 0 means no padding.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool zero = false;
  size_t width = 0;
};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Text that already fills the width is returned whole, never cut. "-" wins over "0". With zeros
// and width 4, the number "-5" becomes "-005", while a text "-a" becomes "00-a".
std::string Pad(std::string text, const Spec& spec, bool numeric) {
  const size_t code_points = CodePoints(text);
  if (code_points >= spec.width) return text;
  const size_t fill = spec.width - code_points;
  if (spec.minus) return text + std::string(fill, ' ');
  if (spec.zero) {
    // Zeros go after a number's sign.
    size_t at = numeric && !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    text.insert(at, std::string(fill, '0'));
    return text;
  }
  return std::string(fill, ' ') + text;
}

std::string Signed(int64_t i, const Spec& spec, int base) {
  const bool negative = i < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude
  // 9223372036854775808 does not fit the signed type.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  std::string text = UnsignedText(magnitude, base);
  if (negative) return "-" + text;
  return spec.plus ? "+" + text : text;
}

// One verb applied to one argument.
std::string Apply(char verb, const Spec& spec, const Arg& arg) {
  const auto& v = arg.value();
  // Comes before the type checks so that no null reaches them. Only %v accepts it; "%d" gives
  // "%!d(<nil>)".
  if (arg.IsNull()) return verb == 'v' ? Pad("<nil>", spec, false) : BadVerb(verb, arg);
  if (const auto* i = std::get_if<int64_t>(&v)) {
    if (verb == 'v' || verb == 'd') return Pad(Signed(*i, spec, 10), spec, true);
    if (verb == 'x') return Pad(Signed(*i, spec, 16), spec, true);
    return BadVerb(verb, arg);
  }
  if (const auto* u = std::get_if<uint64_t>(&v)) {
    const std::string sign = spec.plus ? "+" : "";
    if (verb == 'v' || verb == 'd') return Pad(sign + UnsignedText(*u, 10), spec, true);
    if (verb == 'x') return Pad(sign + UnsignedText(*u, 16), spec, true);
    return BadVerb(verb, arg);
  }
  if (const auto* d = std::get_if<double>(&v)) {
    if (verb != 'v') return BadVerb(verb, arg);
    std::string text = FloatText(*d);
    // The sign test keeps "+Inf" from getting a second plus.
    if (spec.plus && text[0] != '-' && text[0] != '+') text.insert(0, "+");
    return Pad(text, spec, true);
  }
  if (const auto* b = std::get_if<bool>(&v)) {
    if (verb != 'v') return BadVerb(verb, arg);
    return Pad(*b ? "true" : "false", spec, false);
  }
  // Only %d treats a duration as a number; other verbs go on to the text forms below.
  if (const auto* ns = std::get_if<std::chrono::nanoseconds>(&v)) {
    if (verb == 'd') return Pad(Signed(ns->count(), spec, 10), spec, true);
  }
  // Must precede the switch, where w shares the branch of v and s and would accept a text.
  if (verb == 'w' && !std::holds_alternative<Error>(v)) return BadVerb(verb, arg);
  switch (verb) {
    case 'v':
    case 's':
    case 'w':
      return Pad(PlainText(arg), spec, false);
    case 'q':
      // Quoting comes before padding, so the blanks end up outside the quotes.
      return Pad(core::Quote(PlainText(arg)), spec, false);
    case 'x':
      return Pad(core::HexEncode(PlainText(arg)), spec, false);
    default:
      return BadVerb(verb, arg);
  }
}

}  // namespace

// Knows nothing of flags or width; Apply adds those where they are wanted.
std::string PlainText(const Arg& arg) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return FloatText(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::chrono::nanoseconds d) const { return core::FormatDuration(d); }
    std::string operator()(const Error& e) const { return e.Message(); }
    std::string operator()(const Message* m) const { return schema::String(m); }
    std::string operator()(const std::shared_ptr<const Message>& m) const {
      return schema::String(m.get());
    }
  };
  return std::visit(Visitor{}, arg.value());
}

std::string Sprintf(std::string_view format, const Args& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // Shared by "*" widths and verbs: "%*d" with 5 and 42 takes 5 as the width, then prints 42 after
  // three blanks.
  size_t next = 0;  // the next argument
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      const size_t pct = format.find('%', i);
      const size_t end = pct == std::string_view::npos ? format.size() : pct;
      out.append(format.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;
    Spec spec;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%08d" means zero
    // padding with width 8.
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') {
        spec.minus = true;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == '0') {
        spec.zero = true;
      } else {
        break;
      }
    }
    if (i < format.size() && format[i] == '*') {
      ++i;
      // The argument is used up even when it is no integer; the mark is then written and the verb
      // goes on without a width.
      const Arg* width = next < args.size() ? &args[next++] : nullptr;
      const auto* w = width ? std::get_if<int64_t>(&width->value()) : nullptr;
      const auto* uw = width ? std::get_if<uint64_t>(&width->value()) : nullptr;
      if (w != nullptr) {
        // A negative width means left alignment: -6 pads on the right to 6.
        if (*w < 0) spec.minus = true;
        spec.width = static_cast<size_t>(*w < 0 ? -*w : *w);
      } else if (uw != nullptr) {
        spec.width = static_cast<size_t>(*uw);
      } else {
        out += "%!(BADWIDTH)";
      }
    } else {
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        spec.width = spec.width * 10 + static_cast<size_t>(format[i] - '0');
        ++i;
      }
    }
    // The format ended inside a directive, so "50%" gives "50%!(NOVERB)". Leaving the loop still
    // reaches the check for surplus arguments.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i++];
    // Takes no argument, so it must come before the check for a missing one.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    out += Apply(verb, spec, args[next++]);
  }
  // Counts from the first unused argument; a null one shows as "<nil>" with no type name.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t a = next; a < args.size(); ++a) {
      if (a > next) out += ", ";
      out += args[a].IsNull() ? "<nil>" : TypeName(args[a]) + "=" + PlainText(args[a]);
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace structlog
