// Reading JSON into records the way the platform's tokens expect: member
// names match their field without regard to letter case (an exact match is
// preferred), null leaves a field empty, a value of another JSON type than
// the field's is an error, members a record does not declare are skipped.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace runner::claims::json {

// Document order is kept: with several members for one field, the last wins.
using Value = nlohmann::ordered_json;

// Parses a whole JSON text; "invalid JSON: ..." on a syntax error.
core::Result<Value> Parse(std::string_view text);

// Compact text in the platform's escaping: "<", ">", "&", U+2028 and U+2029
// inside strings are written as \u escapes, invalid UTF-8 becomes U+FFFD.
std::string Write(const Value& v);

// The same value with the members of every object sorted by name (byte
// order), at every depth.
Value SortedDeep(const Value& v);

// One declared member of a record.
struct Field {
  std::string_view name;
  std::function<core::Status(const Value&)> decode;
};

// Decodes an object into the fields; null is no change. `type` names the
// record in errors.
core::Status DecodeRecord(const Value& v, std::string_view type, std::span<const Field> fields);

// Field decoders; `where` names the field in errors ("Claims.azp").
core::Status DecodeString(const Value& v, std::string_view where, std::string* out);
core::Status DecodeBool(const Value& v, std::string_view where, bool* out);
core::Status DecodeStringList(const Value& v, std::string_view where,
                              std::vector<std::string>* out);
core::Status DecodeStringMap(const Value& v, std::string_view where,
                             std::map<std::string, std::string>* out);

// Fields of record `type` named `name` (a literal) that decode into `out`.
Field TextField(std::string_view type, std::string_view name, std::string* out);
Field TextListField(std::string_view type, std::string_view name, std::vector<std::string>* out);
Field TextMapField(std::string_view type, std::string_view name,
                   std::map<std::string, std::string>* out);

// "json: cannot unmarshal <JSON type> into <where> of type <type>".
core::Error TypeError(const Value& v, std::string_view where, std::string_view type);

}  // namespace runner::claims::json
