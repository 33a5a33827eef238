// Reading JSON objects into records through tables of their fields, by the
// platform's classic rules: member names match their field without regard
// to letter case (an exact match is preferred), null leaves a field empty, a
// value of another JSON type than the field's is an error, members a record
// does not declare are skipped. A type error reads
// "json: cannot unmarshal <JSON type> into <where> of type <type>".
#pragma once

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
