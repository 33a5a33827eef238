/*
 * Locates a message or enum by its file's compressed descriptor plus a chain of indexes, and
 * passes on the error if the descriptor cannot be had.
 */
#include "schema/legacy_index.h"

#include <algorithm>

#include "schema/descriptor_bytes.h"

namespace schema {

std::vector<int> IndexPath(const google::protobuf::Descriptor* message) {
  std::vector<int> path;
  // The climb yields indexes innermost first: message 2 nested in top-level message 1 gives {2,
  // 1}, reversed to {1, 2}.
  for (const auto* m = message; m != nullptr; m = m->containing_type()) path.push_back(m->index());
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<int> IndexPath(const google::protobuf::EnumDescriptor* type) {
  if (type->containing_type() == nullptr) return {type->index()};
  // Enum 0 inside that message gives {1, 2, 0}.
  std::vector<int> path = IndexPath(type->containing_type());
  path.push_back(type->index());
  return path;
}

core::Result<LegacyIndex> LegacyDescriptor(const google::protobuf::Descriptor* message) {
  auto compressed = CompressedDescriptor(message->file());
  if (!compressed) return core::Fail(compressed.error());
  return LegacyIndex{*compressed, IndexPath(message)};
}

core::Result<LegacyIndex> LegacyDescriptor(const google::protobuf::EnumDescriptor* type) {
  auto compressed = CompressedDescriptor(type->file());
  if (!compressed) return core::Fail(compressed.error());
  return LegacyIndex{*compressed, IndexPath(type)};
}

}  // namespace schema
