#include "schema/file_tables.h"

#include <functional>

namespace schema {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;

// Visits every message of the file, top-level ones in declaration order, each
// followed by its nested messages (pre-order).
void WalkMessages(const FileDescriptor* file, const std::function<void(const Descriptor*)>& visit) {
  std::function<void(const Descriptor*)> walk = [&](const Descriptor* m) {
    visit(m);
    for (int i = 0; i < m->nested_type_count(); ++i) walk(m->nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); ++i) walk(file->message_type(i));
}

}  // namespace

std::vector<const Descriptor*> MessageInfos(const FileDescriptor* file) {
  std::vector<const Descriptor*> out;
  for (int i = 0; i < file->message_type_count(); ++i) out.push_back(file->message_type(i));
  WalkMessages(file, [&](const Descriptor* m) {
    for (int i = 0; i < m->nested_type_count(); ++i) out.push_back(m->nested_type(i));
  });
  return out;
}

std::vector<const google::protobuf::EnumDescriptor*> EnumInfos(const FileDescriptor* file) {
  std::vector<const google::protobuf::EnumDescriptor*> out;
  for (int i = 0; i < file->enum_type_count(); ++i) out.push_back(file->enum_type(i));
  WalkMessages(file, [&](const Descriptor* m) {
    for (int i = 0; i < m->enum_type_count(); ++i) out.push_back(m->enum_type(i));
  });
  return out;
}

std::vector<const google::protobuf::FieldDescriptor*> ExtensionInfos(const FileDescriptor* file) {
  std::vector<const google::protobuf::FieldDescriptor*> out;
  for (int i = 0; i < file->extension_count(); ++i) out.push_back(file->extension(i));
  WalkMessages(file, [&](const Descriptor* m) {
    for (int i = 0; i < m->extension_count(); ++i) out.push_back(m->extension(i));
  });
  return out;
}

std::vector<const google::protobuf::FieldDescriptor*> OneofMembers(const Descriptor* message) {
  std::vector<const google::protobuf::FieldDescriptor*> out;
  for (int i = 0; i < message->real_oneof_decl_count(); ++i) {
    const auto* oneof = message->oneof_decl(i);
    for (int j = 0; j < oneof->field_count(); ++j) out.push_back(oneof->field(j));
  }
  return out;
}

}  // namespace schema
