// Rows of registered schema descriptors, for the tests of the API schema files.
//
// Each helper turns one aspect of a descriptor into a short text, so that a
// test compares a schema file with a table of rows written from its
// description instead of restating it field by field:
//   Signature(message)  "1 id string; 2 labels list string; 3 env map<string,string>"
//   EnumValues(enum)    "MODE_UNKNOWN=0 NATIVE=1:Native OLD=2(deprecated)"
//   FieldMarks(field)   "deprecated REQUIRED AUTH_ID"
//   MethodRows(file)    service, method, request, reply, bindings, options
// Type names in rows are relative: a type of the file's own package or a
// well-known type without its package ("Timestamp", "Outer.Inner"), any other
// with its full name ("api.Pagination"). Messages are walked depth first in
// declaration order, map entries left out. ExpectRows and ExpectRowsByKey
// compare such rows and report each differing row on its own; golden rows in
// test data files are read with data_rows.h.
#pragma once

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The registered file at `path` ("varn/varn_service.proto"); null, and the
// test failed, when the program does not link it.
const google::protobuf::FileDescriptor* SchemaFile(std::string_view path);

std::string Join(const std::vector<std::string>& parts, std::string_view separator);

// The file's imports, in import order.
std::vector<std::string> Imports(const google::protobuf::FileDescriptor* file);

// Every message of `file` but the map entries, nested ones right after their
// parent; every field of those, in the same order; every enum, top-level
// first, then the nested ones in the order of that walk.
std::vector<const google::protobuf::Descriptor*> Messages(
    const google::protobuf::FileDescriptor* file);
std::vector<const google::protobuf::FieldDescriptor*> Fields(
    const google::protobuf::FileDescriptor* file);
std::vector<const google::protobuf::EnumDescriptor*> Enums(
    const google::protobuf::FileDescriptor* file);

// Every message of the files at `paths`, file by file, each file's as
// Messages gives them; a file the program does not link adds none (and
// fails the test, as SchemaFile does).
std::vector<const google::protobuf::Descriptor*> Messages(std::span<const char* const> paths);

// The relative name of a message or enum as seen from `package`.
std::string RelativeName(const google::protobuf::Descriptor* type, std::string_view package);
std::string RelativeName(const google::protobuf::EnumDescriptor* type, std::string_view package);

// A field's type as the rows write it: the scalar's name or the relative
// name of its message or enum.
std::string TypeName(const google::protobuf::FieldDescriptor* field);

// "<number> <name> <shape>" of each field in declaration order, joined by
// "; ". The shape is "map<K,V>", or "list ", "optional " (a proto3 optional)
// and "oneof <name> " as they apply, then the type.
std::string Signature(const google::protobuf::Descriptor* message);

// What a message reserves: "<first>-<last>" of each reserved number range
// (both included), then each reserved name.
std::vector<std::string> Reserved(const google::protobuf::Descriptor* message);

// "NAME=number" of each value, ":label" after it for a value with a display
// label, "(deprecated)" for a deprecated value, joined by spaces.
std::string EnumValues(const google::protobuf::EnumDescriptor* e);

// The full names of the file's map entries, in message-info order.
std::vector<std::string> MapEntries(const google::protobuf::FileDescriptor* file);

// "Message.oneof{member,member}" for each oneof that is not the implicit one
// of a proto3 optional field, messages in walk order.
std::vector<std::string> Oneofs(const google::protobuf::FileDescriptor* file);

// protobuf's default JSON name of a field ("redirect_uri" gives "redirectUri").
std::string DefaultJsonName(std::string_view field_name);

// Which JSON name a file's fields are expected to have unless listed.
enum class JsonRule { kDefault, kFieldName };

// "Message.field: json_name" of each field whose JSON name breaks `rule`.
std::vector<std::string> JsonNamesUnlike(const google::protobuf::FileDescriptor* file,
                                         JsonRule rule);

// The marks of a field, space-separated: "deprecated", then the published
// field behaviours (REQUIRED, OUTPUT_ONLY, ...), then our own (AUTH_ID,
// SANITIZE, PII, ...), each in option order. Empty when unmarked.
std::string FieldMarks(const google::protobuf::FieldDescriptor* field);

// Relative message name to "field: marks" of each marked field.
std::map<std::string, std::vector<std::string>> MarkedFields(
    const google::protobuf::FileDescriptor* file);

// A method's HTTP bindings: "VERB path", then " body <body>" and
// " response_body <field>" where set; a custom binding's verb is its kind;
// additional bindings follow their rule, joined by "; ". Empty without one.
std::string HttpBindings(const google::protobuf::MethodDescriptor* method);

// A method's marks: "rbac ACTION TYPE", the method flags that are set
// (bypass_rbac, internal_only, workflow_only, workflow_allowed,
// classic_public) and "deprecated", space-separated.
std::string MethodOptions(const google::protobuf::MethodDescriptor* method);

struct MethodRow {
  std::string service;   // "VarnJobBroker"
  std::string method;    // "Poll"
  std::string request;   // relative name, "stream " first when client-streaming
  std::string reply;     // relative name, "stream " first when server-streaming
  std::string bindings;  // HttpBindings
  std::string options;   // MethodOptions
  friend bool operator==(const MethodRow&, const MethodRow&) = default;
};
void PrintTo(const MethodRow& row, std::ostream* os);

// Every method of the file, services and methods in declaration order.
std::vector<MethodRow> MethodRows(const google::protobuf::FileDescriptor* file);

// Compares row by row: each differing row is a failure of its own, naming
// its index; missing and extra rows are listed.
template <class Row>
void ExpectRows(const std::vector<Row>& got, const std::vector<Row>& want) {
  const size_t common = std::min(got.size(), want.size());
  for (size_t i = 0; i < common; ++i) {
    EXPECT_EQ(got[i], want[i]) << "row " << i;
  }
  for (size_t i = common; i < want.size(); ++i) {
    ADD_FAILURE() << "missing row " << i << ": " << ::testing::PrintToString(want[i]);
  }
  for (size_t i = common; i < got.size(); ++i) {
    ADD_FAILURE() << "extra row " << i << ": " << ::testing::PrintToString(got[i]);
  }
}

// Compares two keyed row sets key by key; a key missing on either side
// counts as an empty list.
void ExpectRowsByKey(const std::map<std::string, std::vector<std::string>>& got,
                     const std::map<std::string, std::vector<std::string>>& want);

}  // namespace testsupport
