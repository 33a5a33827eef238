// The single-line text form of a message, as logs and error texts show it.
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace schema {

// The message in the single-line Protocol Buffers text form; "<nil>" for a
// null message and the empty text for an empty one. Unknown fields are never
// shown: a secret field that this build does not know would otherwise survive
// sanitizing into a log.
std::string String(const google::protobuf::Message* message);
inline std::string String(const google::protobuf::Message& message) { return String(&message); }

}  // namespace schema
