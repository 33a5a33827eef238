// Messages written as text-form literals, for the tables of the sanitize tests.
#pragma once

#include <google/protobuf/message.h>

#include <memory>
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

}  // namespace schema::sanitize::testing
