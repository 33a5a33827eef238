/*
 * Parses text-form schema files and builds them into descriptors, turning each failure into a test
 * failure plus a null return.
 */
#include "schema/startup/synthetic_schema.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

namespace schema::startup::testing {

SyntheticSchemas::SyntheticSchemas()
    : pool_(std::make_unique<google::protobuf::DescriptorPool>(
          google::protobuf::DescriptorPool::generated_pool())) {}

const google::protobuf::FileDescriptor* SyntheticSchemas::Add(const std::string& text) {
  google::protobuf::FileDescriptorProto proto;
  if (!google::protobuf::TextFormat::ParseFromString(text, &proto)) {
    ADD_FAILURE() << "not a FileDescriptorProto:\n" << text;
    return nullptr;
  }
  // An import resolves in this pool or in the generated one under it, so a synthetic file must be
  // added before another imports it.
  const auto* file = pool_->BuildFile(proto);
  if (file == nullptr) ADD_FAILURE() << "does not build:\n" << text;
  return file;
}

}  // namespace schema::startup::testing
