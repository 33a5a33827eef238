#include "schema/sanitize/test_messages.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

namespace schema::sanitize::testing {

using google::protobuf::DescriptorPool;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::TextFormat;

std::unique_ptr<Message> Parse(std::string_view type, std::string_view text) {
  const auto* descriptor =
      DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(type));
  EXPECT_NE(descriptor, nullptr) << "no message type " << type;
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

}  // namespace schema::sanitize::testing
