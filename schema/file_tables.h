// The per-file tables of a schema file, in the order the rest of the system
// numbers them: message and map-entry types, enums, extensions, and the member
// types of each message's oneofs.
#pragma once

#include <google/protobuf/descriptor.h>

#include <vector>

namespace schema {

// Every message and map entry of the file: the top-level messages in
// declaration order, then, walking all messages depth first, each message's
// direct nested messages and map entries in declaration order.
std::vector<const google::protobuf::Descriptor*> MessageInfos(
    const google::protobuf::FileDescriptor* file);

// Every enum of the file: top-level enums, then those nested in messages, in
// the walk of MessageInfos.
std::vector<const google::protobuf::EnumDescriptor*> EnumInfos(
    const google::protobuf::FileDescriptor* file);

// Every extension (option) the file declares: top-level ones, then those
// declared inside messages, in the walk of MessageInfos.
std::vector<const google::protobuf::FieldDescriptor*> ExtensionInfos(
    const google::protobuf::FileDescriptor* file);

// The members of the message's own oneofs, oneof by oneof in declaration
// order. The synthetic oneofs of proto3 optional fields contribute nothing.
std::vector<const google::protobuf::FieldDescriptor*> OneofMembers(
    const google::protobuf::Descriptor* message);

}  // namespace schema
