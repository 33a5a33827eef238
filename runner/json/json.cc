#include "runner/json/json.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/utf8.h"

namespace runner::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes copied as they are: printable ASCII other than the quote and the
// backslash, and for the HTML-safe form other than < > & as well.
constexpr std::array<bool, 256> PlainBytes(Escaping escaping) {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  if (escaping == Escaping::kHtmlSafe) t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlainStandard = PlainBytes(Escaping::kStandard);
constexpr std::array<bool, 256> kPlainHtmlSafe = PlainBytes(Escaping::kHtmlSafe);

void AppendUnicodeEscape(std::string& out, unsigned code) {
  char esc[6] = {'\\',
                 'u',
                 kHex[(code >> 12) & 0xF],
                 kHex[(code >> 8) & 0xF],
                 kHex[(code >> 4) & 0xF],
                 kHex[code & 0xF]};
  out.append(esc, sizeof esc);
}

void AppendValue(std::string& out, const Value& v, Escaping escaping) {
  switch (v.type()) {
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, name, escaping);
        out.push_back(':');
        AppendValue(out, member, escaping);
      }
      out.push_back('}');
      break;
    }
    case Value::value_t::array: {
      out.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendValue(out, v[i], escaping);
      }
      out.push_back(']');
      break;
    }
    case Value::value_t::string:
      AppendJsonString(out, v.get_ref<const std::string&>(), escaping);
      break;
    default:  // numbers, booleans and null: no string inside
      out.append(v.dump());
      break;
  }
}

}  // namespace

core::Result<Value> Parse(std::string_view text, SyntaxErrors errors) {
  try {
    return Value::parse(text);
  } catch (const Value::exception& e) {
    if (errors == SyntaxErrors::kPositionOnly) {
      // Only a syntax error has a position; the other fault a parse can
      // find is a number too large for a double.
      const auto* syntax = dynamic_cast<const Value::parse_error*>(&e);
      if (syntax == nullptr) return core::Fail("invalid JSON: number out of range");
      return core::Fail("invalid JSON near byte " + std::to_string(syntax->byte));
    }
    std::string what = e.what();
    if (auto end = what.find("] ");
        what.starts_with("[json.exception") && end != std::string::npos) {
      what = what.substr(end + 2);
    }
    return core::Fail("invalid JSON: " + what);
  }
}

std::string Write(const Value& v, Escaping escaping) {
  std::string out;
  AppendValue(out, v, escaping);
  return out;
}

void AppendJsonString(std::string& out, std::string_view s, Escaping escaping) {
  const std::array<bool, 256>& plain =
      escaping == Escaping::kHtmlSafe ? kPlainHtmlSafe : kPlainStandard;
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t code_point;
      size_t n = core::DecodeUtf8(s, i, code_point);
      if (n == 0) {
        out.append(kReplacement);
        i += 1;
      } else if (escaping == Escaping::kHtmlSafe &&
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

Value SortedDeep(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(SortedDeep(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  std::ranges::sort(keys);
  Value out = Value::object();
  for (const auto& k : keys) out[k] = SortedDeep(v.at(k));
  return out;
}

}  // namespace runner::json
