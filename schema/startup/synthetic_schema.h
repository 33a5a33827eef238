// Schema files written in a test, built in a pool of their own on top of the
// generated one, so that they can import the real option schemas.
#pragma once

#include <google/protobuf/descriptor.h>

#include <memory>
#include <string>

namespace schema::startup::testing {

class SyntheticSchemas {
 public:
  SyntheticSchemas();
  // Builds a file from the text form of a FileDescriptorProto; fails the
  // test (and returns null) when it does not build.
  const google::protobuf::FileDescriptor* Add(const std::string& file_proto_text);

 private:
  std::unique_ptr<google::protobuf::DescriptorPool> pool_;
};

}  // namespace schema::startup::testing
