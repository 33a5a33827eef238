/*
 * Turns parsed JSON into C++ fields and writes JSON back as text. A caller parses a text,
 * describes a record as a list of Field entries, each tying a member name to a decoder bound to
 * its target, and DecodeRecord runs the matching decoder for each member. Errors travel up as a
 * Status at the first failure, so fields decoded before it keep their new values. For output,
 * SortedDeep can put the members in order before Write produces the escaped text.
 */
#include "runner/claims/json_fields.h"

#include <algorithm>
#include <cctype>

namespace runner::claims::json {

namespace {

// The integer, unsigned and floating kinds all reach the default branch, so errors call each of
// them "number".
std::string_view JsonTypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "array";
    case Value::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Texts of different length are never equal. The casts matter because tolower is undefined for
// negative values, which a plain char above 127 may have.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The search goes on behind the inserted text, so a replacement is not scanned again. `from` must
// not be empty, or the loop would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

core::Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const Value::exception& e) {
    std::string what = e.what();
    // The library starts its messages with a tag such as "[json.exception.parse_error.101] ". It
    // is cut through the "] " so that only the explanation is left; a message without the tag
    // stays whole.
    if (auto end = what.find("] ");
        what.starts_with("[json.exception") && end != std::string::npos) {
      what = what.substr(end + 2);
    }
    return core::Fail("invalid JSON: " + what);
  }
}

std::string Write(const Value& v) {
  // The -1 asks for one line without blanks, and false leaves non-ASCII characters as they are.
  // The replace handler matters because the default one throws on invalid UTF-8.
  std::string out = v.dump(-1, ' ', false, Value::error_handler_t::replace);
  // These characters occur only inside strings in a JSON text.
  ReplaceAll(out, "<", "\\u003c");
  ReplaceAll(out, ">", "\\u003e");
  ReplaceAll(out, "&", "\\u0026");
  // These are the UTF-8 bytes of U+2028, and on the next line of U+2029.
  ReplaceAll(out, "\xE2\x80\xA8", "\\u2028");
  ReplaceAll(out, "\xE2\x80\xA9", "\\u2029");
  return out;
}

// Relies on Value keeping insertion order: members inserted by sorted key stay sorted. Array
// elements keep their places and are only sorted inside, so {"b":1,"a":[{"d":1,"c":2}]} becomes
// {"a":[{"c":2,"d":1}],"b":1}.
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

core::Error TypeError(const Value& v, std::string_view where, std::string_view type) {
  return core::Error::New("json: cannot unmarshal " + std::string(JsonTypeName(v)) + " into " +
                          std::string(where) + " of type " + std::string(type));
}

core::Status DecodeRecord(const Value& v, std::string_view type, std::span<const Field> fields) {
  if (v.is_null()) return core::Ok();
  if (!v.is_object()) return core::Fail(TypeError(v, type, "object"));
  for (const auto& [key, member] : v.items()) {
    const Field* field = nullptr;
    // Exact names are tried over the whole list before case is ignored, so two fields that differ
    // only in case each get their own member. The preference is per member: with one field "iss",
    // {"iss":"b","ISS":"a"} still ends with "a", the later one.
    for (const auto& f : fields) {
      if (f.name == key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const auto& f : fields) {
        if (EqualFold(f.name, key)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr) continue;
    if (auto st = field->decode(member); !st) return st;
  }
  return core::Ok();
}

// Null keeps what the target held, whereas the list and map decoders below clear theirs.
core::Status DecodeString(const Value& v, std::string_view where, std::string* out) {
  if (v.is_null()) return core::Ok();
  if (!v.is_string()) return core::Fail(TypeError(v, where, "string"));
  *out = v.get<std::string>();
  return core::Ok();
}

core::Status DecodeBool(const Value& v, std::string_view where, bool* out) {
  if (v.is_null()) return core::Ok();
  if (!v.is_boolean()) return core::Fail(TypeError(v, where, "bool"));
  *out = v.get<bool>();
  return core::Ok();
}

core::Status DecodeStringList(const Value& v, std::string_view where,
                              std::vector<std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return core::Ok();
  }
  if (!v.is_array()) return core::Fail(TypeError(v, where, "[]string"));
  // The list is built aside and moved in at the end, so a bad element leaves the target untouched.
  // A null element becomes an empty text, because DecodeString does not change the fresh s.
  std::vector<std::string> list;
  for (const auto& e : v) {
    std::string s;
    if (auto st = DecodeString(e, where, &s); !st) return st;
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return core::Ok();
}

core::Status DecodeStringMap(const Value& v, std::string_view where,
                             std::map<std::string, std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return core::Ok();
  }
  if (!v.is_object()) return core::Fail(TypeError(v, where, "map[string]string"));
  // Members are added to what the field holds, as a repeated member would.
  for (const auto& [k, e] : v.items()) {
    std::string s;
    if (auto st = DecodeString(e, where, &s); !st) return st;
    (*out)[k] = std::move(s);
  }
  return core::Ok();
}

namespace {

std::string Where(std::string_view type, std::string_view name) {
  return std::string(type) + "." + std::string(name);
}

}  // namespace

// The closure owns its copy of the joined name, such as "Claims.azp", but `name` is kept as a view
// and `out` as a pointer. Both must outlive the field.
Field TextField(std::string_view type, std::string_view name, std::string* out) {
  return {name,
          [where = Where(type, name), out](const Value& v) { return DecodeString(v, where, out); }};
}

Field TextListField(std::string_view type, std::string_view name, std::vector<std::string>* out) {
  return {name, [where = Where(type, name), out](const Value& v) {
            return DecodeStringList(v, where, out);
          }};
}

Field TextMapField(std::string_view type, std::string_view name,
                   std::map<std::string, std::string>* out) {
  return {name, [where = Where(type, name), out](const Value& v) {
            return DecodeStringMap(v, where, out);
          }};
}

}  // namespace runner::claims::json
