// Reading JSON objects into records through tables of their fields, by the
// platform's classic rules: member names match their field without regard
// to letter case (an exact match is preferred), null leaves a field empty, a
// value of another JSON type than the field's is an error, members a record
// does not declare are skipped. A type error reads
// "json: cannot unmarshal <JSON type> into <where> of type <type>".
//
// A peer's answers that the runner takes what it can use from (the
// engine's, a credential helper's) are read through loose fields instead:
// the same name matching, but a member of another type than the field's is
// skipped as if absent, and a value that is no object has no members.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "runner/json/json.h"

namespace runner::json {

// One declared member of a record.
struct Field {
  std::string_view name;
  std::function<core::Status(const Value&)> decode;
};

// Decodes an object into the fields; null is no change. `type` names the
// record in errors.
core::Status DecodeRecord(const Value& v, std::string_view type, std::span<const Field> fields);

// Calls `decode` with each member of an object, in document order; null has
// no members. `where` and `type` name the value in errors.
core::Status DecodeMembers(
    const Value& v, std::string_view where, std::string_view type,
    const std::function<core::Status(const std::string& name, const Value& member)>& decode);

// Field decoders; `where` names the field in errors ("Claims.azp").
core::Status DecodeString(const Value& v, std::string_view where, std::string* out);
core::Status DecodeBool(const Value& v, std::string_view where, bool* out);
core::Status DecodeStringList(const Value& v, std::string_view where,
                              std::vector<std::string>* out);
core::Status DecodeStringMap(const Value& v, std::string_view where,
                             std::map<std::string, std::string>* out);

// A JSON array of records into a list, each element through `decode`
// (const Value&, T*) -> Status; null empties the list.
template <class T, class Decode>
core::Status DecodeList(const Value& v, std::string_view where, std::vector<T>* out, Decode decode);

// Fields of record `type` named `name` (a literal) that decode into `out`.
Field TextField(std::string_view type, std::string_view name, std::string* out);
Field TextListField(std::string_view type, std::string_view name, std::vector<std::string>* out);
Field TextMapField(std::string_view type, std::string_view name,
                   std::map<std::string, std::string>* out);

core::Error TypeError(const Value& v, std::string_view where, std::string_view type);

// One member of a leniently read record: `take` keeps what it can use of
// the member's value.
struct LooseField {
  std::string_view name;
  std::function<void(const Value&)> take;
};

// Hands each member of an object to its field; anything else has none.
void DecodeLooseRecord(const Value& v, std::span<const LooseField> fields);

// Loose fields named `name` (a literal): a string, an integer, the strings
// of an array, the string members of an object; a value of another type
// (null too) leaves `out` as it was, and elements or members of another
// type are left out.
LooseField LooseTextField(std::string_view name, std::string* out);
LooseField LooseIntegerField(std::string_view name, int64_t* out);
LooseField LooseTextListField(std::string_view name, std::vector<std::string>* out);
LooseField LooseTextMapField(std::string_view name, std::map<std::string, std::string>* out);

template <class T, class Decode>
core::Status DecodeList(const Value& v, std::string_view where, std::vector<T>* out,
                        Decode decode) {
  if (v.is_null()) {
    out->clear();
    return core::Ok();
  }
  if (!v.is_array()) return core::Fail(TypeError(v, where, "array"));
  std::vector<T> list;
  for (const auto& e : v) {
    T item;
    if (auto st = decode(e, &item); !st) return st;
    list.push_back(std::move(item));
  }
  *out = std::move(list);
  return core::Ok();
}

}  // namespace runner::json
