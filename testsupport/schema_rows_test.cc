// The descriptor rows on a schema written for the test, with the shapes the
// job-service schema lacks: nested messages, another package's types,
// streaming, additional and custom bindings, deprecations, JSON names.
#include "testsupport/schema_rows.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>

namespace testsupport {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// A file descriptor in text format, parsed at run time, so a mistake here fails in SetUp and not
// at compile time. Protobuf requires the entry of field tags to be named TagsEntry and the
// implicit oneof _count to follow the real one, choice. Field count (5) stands before tags (4), so
// declaration order and number order give different rows. Only ip_list sets a json_name; the other
// fields get the derived one.
constexpr char kRows[] = R"pb(
  name: "rows/rows.proto"
  package: "test.rows"
  dependency: "google/api/annotations.proto"
  dependency: "google/api/field_behavior.proto"
  dependency: "google/protobuf/timestamp.proto"
  dependency: "annotations/field_behavior.proto"
  dependency: "annotations/enumannos/enum_annos.proto"
  dependency: "pagination.proto"
  syntax: "proto3"
  message_type {
    name: "Outer"
    field {
      name: "ip_list"
      number: 1
      label: LABEL_REPEATED
      type: TYPE_STRING
      json_name: "IPs"
      options {
        deprecated: true
        [google.api.field_behavior]: REQUIRED
        [api.annotations.field_behavior]: AUTH_ID
      }
    }
    field {
      name: "inner"
      number: 2
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".test.rows.Outer.Inner"
      oneof_index: 0
    }
    field { name: "text" number: 3 label: LABEL_OPTIONAL type: TYPE_STRING oneof_index: 0 }
    field {
      name: "count"
      number: 5
      label: LABEL_OPTIONAL
      type: TYPE_INT64
      proto3_optional: true
      oneof_index: 1
    }
    field {
      name: "tags"
      number: 4
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".test.rows.Outer.TagsEntry"
    }
    field {
      name: "page"
      number: 6
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".api.Pagination"
    }
    nested_type {
      name: "Inner"
      field {
        name: "created_at"
        number: 1
        label: LABEL_OPTIONAL
        type: TYPE_MESSAGE
        type_name: ".google.protobuf.Timestamp"
        options {
          [api.annotations.field_behavior]: SANITIZE
        }
      }
      field {
        name: "kind"
        number: 2
        label: LABEL_OPTIONAL
        type: TYPE_ENUM
        type_name: ".test.rows.Kind"
      }
      enum_type {
        name: "Depth"
        value { name: "SHALLOW" number: 0 }
      }
    }
    nested_type {
      name: "TagsEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
      field {
        name: "value"
        number: 2
        label: LABEL_OPTIONAL
        type: TYPE_MESSAGE
        type_name: ".test.rows.Outer.Inner"
      }
      options { map_entry: true }
    }
    oneof_decl { name: "choice" }
    oneof_decl { name: "_count" }
  }
  message_type { name: "Empty" }
  enum_type {
    name: "Kind"
    value { name: "KIND_NONE" number: 0 }
    value {
      name: "KIND_BIG"
      number: 1
      options {
        [api.annotations.enumannos.value_label]: "Big one"
      }
    }
    value {
      name: "KIND_OLD"
      number: 2
      options { deprecated: true }
    }
  }
  service {
    name: "Things"
    method {
      name: "Watch"
      input_type: ".test.rows.Outer"
      output_type: ".test.rows.Empty"
      client_streaming: true
      server_streaming: true
      options {
        deprecated: true
        [google.api.http] {
          post: "/v1/things"
          body: "inner"
          response_body: "page"
          additional_bindings { get: "/v1/things/{text}" }
          additional_bindings { custom { kind: "HEAD" path: "/v1/things" } }
        }
        [api.annotations.rbac] { action: READ type: VARN_RUNNER }
        [api.annotations.workflow_allowed]: true
      }
    }
    method {
      name: "Plain"
      input_type: ".api.Pagination"
      output_type: ".test.rows.Empty"
      options {
        [api.annotations.internal_only]: true
      }
    }
  }
)pb";

class SchemaRowsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use file_ without a
  // null check.
  void SetUp() override {
    google::protobuf::FileDescriptorProto proto;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kRows, &proto));
    // BuildFile returns null on an error in the schema, such as an unresolved type or import.
    file_ = pool_.BuildFile(proto);
    ASSERT_NE(file_, nullptr);
  }

  // The generated pool serves as underlay and supplies the imports that kRows lists but does not
  // define. This pool owns the descriptor file_ points to, and each test gets a fresh fixture, so
  // rows/rows.proto is built anew every time.
  DescriptorPool pool_{DescriptorPool::generated_pool()};
  const FileDescriptor* file_ = nullptr;
};

TEST_F(SchemaRowsTest, MessagesEnumsAndFieldsInWalkOrder) {
  std::vector<std::string> messages, enums, fields;
  for (const auto* d : Messages(file_)) messages.push_back(d->full_name());
  for (const auto* e : Enums(file_)) enums.push_back(e->full_name());
  for (const auto* f : Fields(file_)) fields.push_back(f->name());
  // Outer.Inner comes between Outer and Empty because the walk finishes a message's nested types
  // first; TagsEntry is left out.
  EXPECT_EQ(messages, (std::vector<std::string>{"test.rows.Outer", "test.rows.Outer.Inner",
                                                "test.rows.Empty"}));
  // Kind is top-level and so precedes Depth, though Outer, which holds Depth, stands before Kind
  // in the schema text.
  EXPECT_EQ(enums, (std::vector<std::string>{"test.rows.Kind", "test.rows.Outer.Inner.Depth"}));
  // Outer's fields all precede Inner's. The map field tags is listed, but the key and value of
  // TagsEntry are not.
  EXPECT_EQ(fields, (std::vector<std::string>{"ip_list", "inner", "text", "count", "tags", "page",
                                              "created_at", "kind"}));
  EXPECT_EQ(MapEntries(file_), (std::vector<std::string>{"test.rows.Outer.TagsEntry"}));
  // The implicit oneof of the optional field is not listed.
  EXPECT_EQ(Oneofs(file_), (std::vector<std::string>{"Outer.choice{inner,text}"}));
  EXPECT_EQ(Imports(file_).front(), "google/api/annotations.proto");
  EXPECT_EQ(Imports(file_).size(), 6u);
}

TEST_F(SchemaRowsTest, SignaturesEnumValuesMarksAndJsonNames) {
  const auto* outer = file_->FindMessageTypeByName("Outer");
  // Field 5 before field 4 shows declaration order. The map tags is not shown as a list, and
  // Outer.Inner loses test.rows while api.Pagination keeps its package.
  EXPECT_EQ(Signature(outer),
            "1 ip_list list string; 2 inner oneof choice Outer.Inner; 3 text oneof choice string; "
            "5 count optional int64; 4 tags map<string,Outer.Inner>; 6 page api.Pagination");
  EXPECT_EQ(Signature(outer->FindNestedTypeByName("Inner")), "1 created_at Timestamp; 2 kind Kind");
  EXPECT_EQ(EnumValues(file_->FindEnumTypeByName("Kind")),
            "KIND_NONE=0 KIND_BIG=1:Big one KIND_OLD=2(deprecated)");

  // Unmarked fields are absent, and so is the message Empty. The marks of ip_list follow the group
  // order of FieldMarks: deprecated, the google.api value, then the api.annotations one.
  EXPECT_EQ(MarkedFields(file_), (std::map<std::string, std::vector<std::string>>{
                                     {"Outer", {"ip_list: deprecated REQUIRED AUTH_ID"}},
                                     {"Outer.Inner", {"created_at: SANITIZE"}}}));

  // The underscore goes and s becomes S, while the digits stay.
  EXPECT_EQ(DefaultJsonName("x5t_s256"), "x5tS256");
  EXPECT_EQ(DefaultJsonName("redirect_URI"), "redirectURI");
  // The rule expects ipList but the schema sets IPs. The other names are derived by protobuf and
  // agree with DefaultJsonName.
  EXPECT_EQ(JsonNamesUnlike(file_, JsonRule::kDefault),
            (std::vector<std::string>{"Outer.ip_list: IPs"}));
  // Now the plain field name is expected, so created_at, whose derived name is createdAt, is
  // listed as well.
  EXPECT_EQ(JsonNamesUnlike(file_, JsonRule::kFieldName),
            (std::vector<std::string>{"Outer.ip_list: IPs", "Outer.Inner.created_at: createdAt"}));
}

TEST_F(SchemaRowsTest, MethodRowsWithStreamingBindingsAndOptions) {
  // For Watch the POST rule comes first, then its additional bindings in order, the custom one
  // using its kind HEAD as the verb. Its deprecated option is written first in the schema but
  // printed last. Plain has no HTTP rule, so its bindings are empty.
  ExpectRows(MethodRows(file_),
             std::vector<MethodRow>{
                 {"Things", "Watch", "stream Outer", "stream Empty",
                  "POST /v1/things body inner response_body page; GET /v1/things/{text}; "
                  "HEAD /v1/things",
                  "rbac READ VARN_RUNNER workflow_allowed deprecated"},
                 {"Things", "Plain", "api.Pagination", "Empty", "", "internal_only"},
             });
}

TEST(SchemaRows, RowComparisons) {
  const std::vector<std::string> want = {"a", "b"};
  ExpectRows(want, want);
  // EXPECT_NONFATAL_FAILURE wants exactly one non-fatal failure whose message contains the text,
  // so these lines also check that agreeing rows report nothing: {a, x} against {a, b} fails at
  // index 1 alone.
  EXPECT_NONFATAL_FAILURE(ExpectRows(std::vector<std::string>{"a", "x"}, want), "row 1");
  EXPECT_NONFATAL_FAILURE(ExpectRows(std::vector<std::string>{"a"}, want), "missing row 1");
  EXPECT_NONFATAL_FAILURE(ExpectRows(std::vector<std::string>{"a", "b", "c"}, want), "extra row 2");
  // A key on one side only compares with an empty list.
  ExpectRowsByKey({{"M", {}}}, {});
  EXPECT_NONFATAL_FAILURE(ExpectRowsByKey({}, {{"M", {"f: SANITIZE"}}}), "M");
}

}  // namespace
}  // namespace testsupport
