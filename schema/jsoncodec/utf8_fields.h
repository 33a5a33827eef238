// Finds text fields that hold bytes which are not valid UTF-8.
#pragma once

#include <google/protobuf/message.h>

#include <optional>
#include <string>

namespace schema::jsoncodec {

// The path of the first set text field (nested messages, lists and map keys
// and values included) whose value is not valid UTF-8, such as
// "definition.steps[1].container.image" or "env.env[0].key"; nothing when
// every text is valid. The value itself is never part of the result: it may
// be a secret.
std::optional<std::string> FindInvalidUtf8(const google::protobuf::Message& message);

}  // namespace schema::jsoncodec
