/*
 * Parses text into a JSON tree, writes a tree as compact text and makes copies with sorted
 * members. Parse turns the library's exceptions into returned errors. Write appends to one string
 * through the recursive AppendValue, and SortedDeep gives a tree whose written form does not
 * depend on the original member order.
 */
#include "runner/json/json.h"

#include <algorithm>
#include <vector>

namespace runner::json {

namespace {

void AppendValue(std::string& out, const Value& v, Escaping escaping) {
  switch (v.type()) {
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        core::AppendJsonString(out, name, escaping);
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
      // Strings and member names go through the shared escaper and not dump(), which by default
      // throws on invalid UTF-8 and knows nothing of the chosen escaping.
      core::AppendJsonString(out, v.get_ref<const std::string&>(), escaping);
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
    // Drops the library's leading tag, such as "[json.exception.parse_error.101] ", and keeps the
    // message after it.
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

Value SortedDeep(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(SortedDeep(e));
    return out;
  }
  // Scalars have no members to order and end the recursion.
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  std::ranges::sort(keys);
  Value out = Value::object();
  // A new key goes to the end of an ordered object, so inserting in sorted order is what fixes the
  // result's order.
  for (const auto& k : keys) out[k] = SortedDeep(v.at(k));
  return out;
}

}  // namespace runner::json
