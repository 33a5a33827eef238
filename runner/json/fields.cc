/*
 * Decodes JSON objects through tables that pair a member name with a callback writing to a
 * caller's variable. The strict path runs from DecodeRecord through FieldFor to a type-checking
 * decoder, and the first failure ends the walk. The loose path starts at DecodeLooseRecord, shares
 * the name matching and drops whatever does not fit. Members are handled in document order, so
 * "id" and "ID" may both reach one field, the later one last. The field builders capture bare
 * output pointers, so those variables must outlive the use of the table.
 */
#include "runner/json/fields.h"

#include "core/text.h"

namespace runner::json {

namespace {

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
    // Signed, unsigned and floating-point numbers are separate types in nlohmann's library and
    // share one name in errors.
    default:
      return "number";
  }
}

// The field a member is for: the one of its exact name, else the first
// whose name matches without regard to letter case.
template <class F>
const F* FieldFor(std::span<const F> fields, const std::string& key) {
  for (const auto& f : fields) {
    if (f.name == key) return &f;
  }
  // Runs only once no field matches exactly. With fields "ID" and "id", the key "id" therefore
  // takes the second, although the first would match loosely.
  for (const auto& f : fields) {
    if (core::EqualsIgnoreCase(f.name, key)) return &f;
  }
  return nullptr;
}

}  // namespace

core::Error TypeError(const Value& v, std::string_view where, std::string_view type) {
  return core::Error::New("json: cannot unmarshal " + std::string(JsonTypeName(v)) + " into " +
                          std::string(where) + " of type " + std::string(type));
}

core::Status DecodeRecord(const Value& v, std::string_view type, std::span<const Field> fields) {
  if (v.is_null()) return core::Ok();
  // The record's own name stands in the place of a field path, as in "cannot unmarshal array into
  // Claims of type object".
  if (!v.is_object()) return core::Fail(TypeError(v, type, "object"));
  for (const auto& [key, member] : v.items()) {
    const Field* field = FieldFor(fields, key);
    if (field == nullptr) continue;
    // Fields decoded before the failing member keep their new values, so a caller must not take
    // the record as untouched after an error.
    if (auto st = field->decode(member); !st) return st;
  }
  return core::Ok();
}

void DecodeLooseRecord(const Value& v, std::span<const LooseField> fields) {
  if (!v.is_object()) return;
  for (const auto& [key, member] : v.items()) {
    if (const LooseField* field = FieldFor(fields, key); field != nullptr) field->take(member);
  }
}

core::Status DecodeString(const Value& v, std::string_view where, std::string* out) {
  // Null succeeds without writing, so the result is whatever the caller put in `out` beforehand.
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
  // Null empties a list, whereas it leaves a string or a bool as it was.
  if (v.is_null()) {
    out->clear();
    return core::Ok();
  }
  if (!v.is_array()) return core::Fail(TypeError(v, where, "[]string"));
  // Built aside and moved in at the end, so a bad element leaves the caller's list as it was.
  std::vector<std::string> list;
  for (const auto& e : v) {
    // A new string for each element, because DecodeString does not write on null: ["a",null] gives
    // "a" and an empty string.
    std::string s;
    if (auto st = DecodeString(e, where, &s); !st) return st;
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return core::Ok();
}

// Holds the null and type checks for DecodeStringMap, which supplies only the step for one member.
// The callback's first error is returned as it is and later members are not visited.
core::Status DecodeMembers(
    const Value& v, std::string_view where, std::string_view type,
    const std::function<core::Status(const std::string& name, const Value& member)>& decode) {
  if (v.is_null()) return core::Ok();
  if (!v.is_object()) return core::Fail(TypeError(v, where, type));
  for (const auto& [name, member] : v.items()) {
    if (auto st = decode(name, member); !st) return st;
  }
  return core::Ok();
}

// Unlike a list, the map is changed in place: one holding "a" that reads {"b":"2"} ends with both.
// Entries stored before a failing member remain.
core::Status DecodeStringMap(const Value& v, std::string_view where,
                             std::map<std::string, std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return core::Ok();
  }
  // Members are added to what the field holds, as a repeated member would.
  return DecodeMembers(v, where, "map[string]string",
                       [&](const std::string& name, const Value& member) {
                         // Starts empty for each member, so a null member stores an empty string
                         // under its name, replacing any earlier entry.
                         std::string s;
                         if (auto st = DecodeString(member, where, &s); !st) return st;
                         (*out)[name] = std::move(s);
                         return core::Ok();
                       });
}

namespace {

// Returns an owned string, so the error path, such as "Claims.azp", does not depend on the views
// it was joined from.
std::string Where(std::string_view type, std::string_view name) {
  return std::string(type) + "." + std::string(name);
}

}  // namespace

// The closure owns the joined error path, but the returned Field still holds `name` as a view, so
// that text must outlive it. `type` is needed only during this call.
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

LooseField LooseTextField(std::string_view name, std::string* out) {
  return {name, [out](const Value& v) {
            // The type is tested first because get<std::string>() throws on a value of another
            // type.
            if (v.is_string()) *out = v.get<std::string>();
          }};
}

LooseField LooseIntegerField(std::string_view name, int64_t* out) {
  return {name, [out](const Value& v) {
            // A number written as 7.0 or 7e0 is parsed as floating-point, so it is skipped
            // although its value is whole.
            if (v.is_number_integer()) *out = v.get<int64_t>();
          }};
}

LooseField LooseTextListField(std::string_view name, std::vector<std::string>* out) {
  return {name, [out](const Value& v) {
            if (!v.is_array()) return;
            // An array replaces the old list even if nothing in it is usable: [1,2] leaves the
            // list empty.
            std::vector<std::string> list;
            for (const auto& e : v) {
              if (e.is_string()) list.push_back(e.get<std::string>());
            }
            *out = std::move(list);
          }};
}

LooseField LooseTextMapField(std::string_view name, std::map<std::string, std::string>* out) {
  return {name, [out](const Value& v) {
            if (!v.is_object()) return;
            // Replaces the old map as a whole, where DecodeStringMap would add to it.
            std::map<std::string, std::string> map;
            for (const auto& [k, member] : v.items()) {
              if (member.is_string()) map[k] = member.get<std::string>();
            }
            *out = std::move(map);
          }};
}

}  // namespace runner::json
