// Marks that the rules do not cover are reported when plans are built, and
// the fields that carry them still do not show.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "sanitizetest/bad_marks.pb.h"
#include "schema/registration.h"
#include "schema/sanitize/sanitize.h"
#include "schema/sanitize/test_messages.h"

namespace schema::sanitize {
namespace {

using google::protobuf::DescriptorPool;
using testing::Parse;
using testing::Same;
using testing::Show;

// Keeps a mark that the rules do not cover out of the program's schemas. The sanitizetest files
// are passed over because bad_marks carries such marks on purpose. The error text is streamed only
// on failure, when there is an error to read.
TEST(PlanCheckTest, EveryProgramSchemaIsCovered) {
  RegisterSchemas();
  for (const std::string& path : RegisteredFiles()) {
    if (path.starts_with("sanitizetest/")) continue;
    auto status = CheckPlans(RegisteredFile(path));
    EXPECT_TRUE(status.has_value()) << path << ": " << status.error().Message();
  }
}

// Each case is a type with one uncovered mark and an input that sets only the marked field. The
// problem must match word for word, and sanitizing must leave nothing of the field.
TEST(PlanCheckTest, UncoveredMarksAreReportedAndTheFieldCleared) {
  struct Case {
    const char* type;
    const char* problem;  // the text after "sanitize plan: "
    const char* input;
  };
  const Case cases[] = {
      {"sanitizetest.ScalarSecret",
       "sanitizetest.ScalarSecret.pin: SANITIZE on a field of type int32", R"(pin: 1234)"},
      {"sanitizetest.EnumSecret", "sanitizetest.EnumSecret.level: SANITIZE on a field of type enum",
       R"(level: LEVEL_HIGH)"},
      {"sanitizetest.ListSecret",
       "sanitizetest.ListSecret.passwords: SANITIZE on a repeated field of type string",
       R"(passwords: "a" passwords: "b")"},
      {"sanitizetest.MapSecret", "sanitizetest.MapSecret.secrets: SANITIZE on a map field",
       R"(secrets { key: "k" value: "v" })"},
      {"sanitizetest.AnySecret",
       "sanitizetest.AnySecret.payload: SANITIZE on a field of type google.protobuf.Any, whose "
       "payload is not visited",
       R"(payload { type_url: "type.googleapis.com/sanitizetest.Inner" value: "\n\001x" })"},
      {"sanitizetest.PlainSecret",
       "sanitizetest.PlainSecret.inner: SANITIZE on a field of type sanitizetest.Inner, whose "
       "type has nothing to sanitize",
       R"(inner { value: "v" })"},
      {"sanitizetest.TextCleared",
       "sanitizetest.TextCleared.value: SANITIZE_FIELD on a field of type string", R"(value: "v")"},
      {"sanitizetest.ListCleared",
       "sanitizetest.ListCleared.items: SANITIZE_FIELD on a repeated field of type "
       "sanitizetest.Inner",
       R"(items { value: "v" })"},
      {"sanitizetest.BothMarks", "sanitizetest.BothMarks.value: both SANITIZE and SANITIZE_FIELD",
       R"(value: "v")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const auto* type = DescriptorPool::generated_pool()->FindMessageTypeByName(c.type);
    ASSERT_NE(type, nullptr);
    auto status = CheckPlan(type);
    // An assertion rather than an expectation, because the next line reads the error, which exists
    // only on failure.
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().Message(), std::string("sanitize plan: ") + c.problem);
    // An uncovered mark still counts as something to sanitize; otherwise Sanitize would return the
    // copy untouched.
    EXPECT_TRUE(HasSanitize(type));

    auto message = Parse(c.type, c.input);
    auto copy = Sanitize(message.get());
    // Since the input sets one field, clearing it leaves a message that serializes to zero bytes.
    // A list of emptied elements would not pass: each element still takes its tag and length.
    EXPECT_EQ(copy->ByteSizeLong(), 0u) << Show(copy.get());
  }
  auto file = CheckPlans(sanitizetest::Inner::descriptor()->file());
  ASSERT_FALSE(file.has_value());
  // One cause per type with problems: the nine types of the table, then TwoIds and NumberId, which
  // the next test looks at.
  EXPECT_EQ(file.error().Causes().size(), 11u);
}

// Covers the two ways an AUTH_ID mark can fail: a second one in the same type, and one on a field
// that is not a string.
TEST(PlanCheckTest, AuthIdMarksTheRulesDoNotCover) {
  sanitizetest::TwoIds two;
  two.set_first("a");
  two.set_second("b");
  // The first marked field in declaration order gives the id. The second is reported and otherwise
  // ignored, so "b" appears in neither answer.
  EXPECT_EQ(AuthResourceID(&two), "a");
  EXPECT_EQ(AuthResourceIDs(&two), std::vector<std::string>{"a"});
  auto status = CheckPlan(two.GetDescriptor());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(),
            "sanitize plan: sanitizetest.TwoIds.second: a second AUTH_ID "
            "field (the first is first)");

  sanitizetest::NumberId number;
  number.set_id(7);
  // The int64 field is never taken as the type's id, so both flags stay false and the answers are
  // empty rather than "7".
  EXPECT_FALSE(HasAuthResourceID(number.GetDescriptor()));
  EXPECT_FALSE(HasAuthResourceIDs(number.GetDescriptor()));
  EXPECT_EQ(AuthResourceID(&number), "");
  EXPECT_TRUE(AuthResourceIDs(&number).empty());
  status = CheckPlan(number.GetDescriptor());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(),
            "sanitize plan: sanitizetest.NumberId.id: AUTH_ID on a field "
            "of type int64");
}

// The hand-written rule of Property is checked against the type's shape: a
// Property without the secret flag cannot be given the rule.
TEST(PlanCheckTest, HandWrittenRuleNeedsItsField) {
  google::protobuf::FileDescriptorProto proto;
  proto.set_name("elsewhere/property.proto");
  proto.set_package("api");
  proto.set_syntax("proto3");
  auto* message = proto.add_message_type();
  message->set_name("Property");
  auto* field = message->add_field();
  field->set_name("is_secret");
  field->set_number(5);
  // The name is right and the type is wrong, so the lookup in BindProperty succeeds and its bool
  // test is what fails.
  field->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
  field->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  // Rules are matched by full name but plans are stored by descriptor, so this api.Property gets a
  // plan of its own, apart from the one in the generated pool.
  DescriptorPool pool;
  const auto* file = pool.BuildFile(proto);
  ASSERT_NE(file, nullptr);
  const auto* type = file->message_type(0);
  auto status = CheckPlan(type);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(),
            "sanitize plan: api.Property: the hand-written sanitize rule needs a bool field "
            "is_secret");
  // The field carries no mark and the rule was not bound, so nothing raises the flag.
  EXPECT_FALSE(HasSanitize(type));
}

}  // namespace
}  // namespace schema::sanitize
