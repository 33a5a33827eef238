// The serialized and compressed descriptors of schema files.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>

namespace schema {

// The file compiled to a google.protobuf.FileDescriptorProto, with every
// field's JSON name filled in (the key the canonical JSON mapping uses).
std::string SerializedDescriptor(const google::protobuf::FileDescriptor* file);

// SerializedDescriptor in gzip form. Made on the first call for the file,
// under a once-only guard so that concurrent first callers wait for one
// computation, and kept for the life of the process: every call returns the
// same bytes. Meant for files of pools that live as long as the process (the
// generated pool).
const std::string& CompressedDescriptor(const google::protobuf::FileDescriptor* file);

// The same for a file of the generated pool, by path; empty for an unknown path.
const std::string& CompressedDescriptor(std::string_view path);

}  // namespace schema
