/*
 * Turns text literals into messages and holds what sanitizing makes of them against an expected
 * message. A table row reaches ExpectSanitized through the parameterized test, after SetUp has
 * registered the schemas. Parse supplies separate input, expected and reference messages, Same
 * compares them, and Show words the failures.
 */
#include "schema/sanitize/test_messages.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "schema/registration.h"
#include "schema/sanitize/sanitize.h"

namespace schema::sanitize::testing {

using google::protobuf::DescriptorPool;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::TextFormat;

std::unique_ptr<Message> Parse(std::string_view type, std::string_view text) {
  const auto* descriptor =
      DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(type));
  EXPECT_NE(descriptor, nullptr) << "no message type " << type;
  // The EXPECT above only records the failure, so null goes back and the caller has to test for
  // it, as ExpectSanitized does.
  if (descriptor == nullptr) return nullptr;
  std::unique_ptr<Message> message(
      MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
  // The tables set deprecated fields on purpose; the parser would warn each time.
  google::protobuf::LogSilencer quiet;
  EXPECT_TRUE(TextFormat::ParseFromString(std::string(text), message.get()))
      << type << ": " << text;
  return message;
}

std::string Show(const Message* message) {
  return message == nullptr ? "<null>" : "{" + message->ShortDebugString() + "}";
}

bool Same(const Message* a, const Message* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return google::protobuf::util::MessageDifferencer::Equals(*a, *b);
}

void ExpectSanitized(std::string_view type, std::string_view before, std::string_view after) {
  const auto input = Parse(type, before);
  const auto want = Parse(type, after);
  // A second parse of the same text shares nothing with the input, so a write to the input by
  // Sanitize shows up as a difference.
  const auto original = Parse(type, before);
  ASSERT_TRUE(input && want && original);

  const std::unique_ptr<Message> copy = Sanitize(input.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetDescriptor(), input->GetDescriptor());
  EXPECT_TRUE(Same(copy.get(), want.get())) << Show(copy.get()) << " want " << Show(want.get());
  EXPECT_TRUE(Same(input.get(), original.get())) << "receiver changed: " << Show(input.get());

  // Runs last because it changes the input, which the checks above still need as it was parsed.
  Sanitize_(input.get());
  EXPECT_TRUE(Same(input.get(), want.get())) << Show(input.get()) << " want " << Show(want.get());
}

std::string CaseName(std::string_view description) {
  std::string name;
  // The cast keeps isalnum defined for negative chars. "a b-c" becomes "a_b_c", and so does "a-b
  // c": descriptions within one table must differ in more than punctuation, since gtest wants
  // unique names.
  for (char c : description) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

void PrintTo(const SanitizeCase& c, std::ostream* os) { *os << c.name; }

std::string RowName(const ::testing::TestParamInfo<SanitizeCase>& info) {
  return CaseName(info.param.name);
}

void SanitizeRows::SetUp() { RegisterSchemas(); }

TEST_P(SanitizeRows, CopyIsSanitizedAndReceiverUnchanged) {
  const SanitizeCase& c = GetParam();
  ExpectSanitized(c.type, c.input, c.want);
}

}  // namespace schema::sanitize::testing
