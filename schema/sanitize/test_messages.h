// Messages written as text-form literals, for the tables of the sanitize
// tests, and the one test that every table of sanitized copies runs.
#pragma once

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace schema::sanitize::testing {

// A new message of the generated type `type` ("api.Property") holding the
// text-form `text`; the test fails when either is wrong.
std::unique_ptr<google::protobuf::Message> Parse(std::string_view type, std::string_view text);

// The message in the one-line text form, for failure output.
std::string Show(const google::protobuf::Message* message);

// Equal field by field (null equals null only).
bool Same(const google::protobuf::Message* a, const google::protobuf::Message* b);

// Checks what sanitizing does to the message `before` of `type`: Sanitize
// returns a copy of the same type equal to `after` and leaves the message as
// it was, Sanitize_ makes the message itself equal to `after`.
void ExpectSanitized(std::string_view type, std::string_view before, std::string_view after);

// A test name made of a case's description: anything but letters and
// digits becomes "_".
std::string CaseName(std::string_view description);

// One row of a table of sanitized copies: a message of `type` in text form
// and the text form of what sanitizing makes of it. A table is an instance
// of SanitizeRows, whose one test runs ExpectSanitized on each row:
//   INSTANTIATE_TEST_SUITE_P(<Table>, SanitizeRows, ValuesIn(<rows>), RowName);
struct SanitizeCase {
  std::string name;
  std::string type;
  std::string input;
  std::string want;
};
void PrintTo(const SanitizeCase& c, std::ostream* os);
std::string RowName(const ::testing::TestParamInfo<SanitizeCase>& info);

class SanitizeRows : public ::testing::TestWithParam<SanitizeCase> {
 protected:
  void SetUp() override;
};

}  // namespace schema::sanitize::testing
