/*
 * Builds the message, enum and extension tables with one helper, Flatten, which takes the file's
 * own items first and then appends those of each message that WalkMessages visits. The three
 * callers differ only in the descriptor accessors they pass. Position in a result is what numbers
 * an item, so the order of the walk and of the appends must stay as it is.
 */
#include "schema/file_tables.h"

#include <functional>

namespace schema {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;

// Visits every message of the file, top-level ones in declaration order, each
// followed by its nested messages (pre-order).
void WalkMessages(const FileDescriptor* file, const std::function<void(const Descriptor*)>& visit) {
  // A std::function, since a lambda held in auto cannot name itself in its own body.
  std::function<void(const Descriptor*)> walk = [&](const Descriptor* m) {
    visit(m);
    for (int i = 0; i < m->nested_type_count(); ++i) walk(m->nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); ++i) walk(file->message_type(i));
}

// The file's own items of one kind in declaration order, then those of each
// message in the walk above.
template <typename T>
std::vector<const T*> Flatten(const FileDescriptor* file, int (FileDescriptor::*file_count)() const,
                              const T* (FileDescriptor::*file_item)(int) const,
                              int (Descriptor::*message_count)() const,
                              const T* (Descriptor::*message_item)(int) const) {
  std::vector<const T*> out;
  // Room for the file's own items only; those inside messages are not counted beforehand.
  out.reserve((file->*file_count)());
  for (int i = 0; i < (file->*file_count)(); ++i) out.push_back((file->*file_item)(i));
  WalkMessages(file, [&](const Descriptor* m) {
    for (int i = 0; i < (m->*message_count)(); ++i) out.push_back((m->*message_item)(i));
  });
  return out;
}

}  // namespace

// Nested types are appended by their parent, so siblings stay together: M with nested A (holding
// X) and B gives M, A, B, X, although the walk visits M, A, X, B.
std::vector<const Descriptor*> MessageInfos(const FileDescriptor* file) {
  return Flatten(file, &FileDescriptor::message_type_count, &FileDescriptor::message_type,
                 &Descriptor::nested_type_count, &Descriptor::nested_type);
}

std::vector<const google::protobuf::EnumDescriptor*> EnumInfos(const FileDescriptor* file) {
  return Flatten(file, &FileDescriptor::enum_type_count, &FileDescriptor::enum_type,
                 &Descriptor::enum_type_count, &Descriptor::enum_type);
}

std::vector<const google::protobuf::FieldDescriptor*> ExtensionInfos(const FileDescriptor* file) {
  return Flatten(file, &FileDescriptor::extension_count, &FileDescriptor::extension,
                 &Descriptor::extension_count, &Descriptor::extension);
}

std::vector<const google::protobuf::FieldDescriptor*> OneofMembers(const Descriptor* message) {
  std::vector<const google::protobuf::FieldDescriptor*> out;
  // Real oneofs come before synthetic ones in the declaration list, so this bound alone leaves the
  // synthetic ones out.
  for (int i = 0; i < message->real_oneof_decl_count(); ++i) {
    const auto* oneof = message->oneof_decl(i);
    for (int j = 0; j < oneof->field_count(); ++j) out.push_back(oneof->field(j));
  }
  return out;
}

}  // namespace schema
