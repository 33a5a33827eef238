// The serialized and compressed descriptors of schema files.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace schema {

// The file compiled to a google.protobuf.FileDescriptorProto, with every
// field's JSON name filled in (the key the canonical JSON mapping uses).
std::string SerializedDescriptor(const google::protobuf::FileDescriptor* file);

// SerializedDescriptor in gzip form. Made on the first call for the file,
// under a lock of its own so that concurrent first callers wait for one
// computation, and kept for the life of the process: every later call returns
// the same bytes. A failure to compress is returned, and the next call tries
// again. Meant for files of pools that live as long as the process (the
// generated pool).
core::Result<std::string_view> CompressedDescriptor(const google::protobuf::FileDescriptor* file);

// The same for a file of the generated pool, by path; empty for an unknown path.
core::Result<std::string_view> CompressedDescriptor(std::string_view path);

}  // namespace schema
