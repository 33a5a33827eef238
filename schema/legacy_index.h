// The older form of a type's descriptor: the file's compressed descriptor and
// the type's position in it. Kept for callers that locate types that way.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string_view>
#include <vector>

#include "core/error.h"

namespace schema {

// The position of a message in its file: its index among the top-level
// messages, followed for a nested message by its index among its parent's
// nested messages, level by level.
std::vector<int> IndexPath(const google::protobuf::Descriptor* message);

// The position of an enum: its index among the file's top-level enums, or for
// a nested enum its message's path followed by its index among that message's
// enums.
std::vector<int> IndexPath(const google::protobuf::EnumDescriptor* type);

struct LegacyIndex {
  std::string_view compressed;  // CompressedDescriptor of the type's file
  std::vector<int> path;        // IndexPath of the type
};

core::Result<LegacyIndex> LegacyDescriptor(const google::protobuf::Descriptor* message);
core::Result<LegacyIndex> LegacyDescriptor(const google::protobuf::EnumDescriptor* type);

}  // namespace schema
