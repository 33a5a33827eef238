// The wire-form table test of the JSON codec: a case names a message type, a
// JSON text that must decode to a message, and the JSON that the message must
// encode to. Each schema's cases instantiate WireForm in a test file of their
// own; the one TEST_P is in jsoncodec_test.cc.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <ostream>
#include <string>

namespace schema::jsoncodec::testing {

inline std::unique_ptr<google::protobuf::Message> NewMessage(const std::string& type) {
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  EXPECT_NE(d, nullptr) << type;
  if (d == nullptr) return nullptr;
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

inline std::unique_ptr<google::protobuf::Message> FromText(const std::string& type,
                                                           const std::string& text) {
  auto m = NewMessage(type);
  if (m != nullptr) {
    // Cases set deprecated fields on purpose; the parser would warn each time.
    google::protobuf::LogSilencer quiet;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, m.get())) << text;
  }
  return m;
}

// Equal including presence: an optional field or oneof member set to zero
// differs from one that is unset.
inline ::testing::AssertionResult SameMessage(const google::protobuf::Message& got,
                                              const google::protobuf::Message& want) {
  std::string diff;
  google::protobuf::util::MessageDifferencer d;
  d.ReportDifferencesToString(&diff);
  if (d.Compare(got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff << "got: " << got.ShortDebugString();
}

struct WireCase {
  std::string name;
  std::string type;     // full message name; "api.varn." is added when there is no point
  std::string read;     // JSON that must decode to `message` (empty: no read check)
  std::string message;  // the message in protobuf text form
  std::string written;  // JSON that `message` must encode to (empty: no write check)
};

inline void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

inline std::string FullType(const std::string& type) {
  return type.find('.') == std::string::npos ? "api.varn." + type : type;
}

class WireForm : public ::testing::TestWithParam<WireCase> {};

// A case's name as a test name.
inline std::string WireCaseName(const ::testing::TestParamInfo<WireCase>& info) {
  std::string name;
  for (char ch : info.param.name) {
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  }
  return name;
}

}  // namespace schema::jsoncodec::testing
