/*
 * Unpacks the cached gzip bytes and compares them with a fresh SerializedDescriptor() of the same
 * file. Where sharing matters, the tests compare data() pointers instead of contents, because
 * equal contents could also come from a second compression. The serialized form is then parsed
 * back to look for the JSON names.
 */
#include "schema/descriptor_bytes.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "schema/registration.h"
#include "testsupport/object_store.h"

namespace schema {
namespace {

using google::protobuf::DescriptorPool;

using testsupport::Gunzip;

// Every schema file the program links, whatever generator sized its bytes.
TEST(CompressedDescriptor, DecompressesToTheSerializedDescriptor) {
  const std::vector<SchemaFile> files = GeneratedSchemaFiles();
  // Keeps the loop below from passing on an empty list.
  EXPECT_GT(files.size(), 30u);
  for (const SchemaFile& f : files) {
    const std::string& path = f.path;
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(path);
    ASSERT_NE(file, nullptr) << path;
    const auto by_file = CompressedDescriptor(file);
    const auto by_path = CompressedDescriptor(path);
    ASSERT_TRUE(by_file && by_path) << path;
    EXPECT_EQ(Gunzip(*by_file), SerializedDescriptor(file)) << path;
    EXPECT_EQ(by_path->data(), by_file->data()) << path;
  }
  // An unknown path is a success with an empty view, not an error.
  EXPECT_TRUE(CompressedDescriptor("no/such.proto").value().empty());
}

TEST(CompressedDescriptor, ConcurrentFirstCallersGetTheSameBytes) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("resource.proto");
  ASSERT_NE(file, nullptr);
  constexpr int kThreads = 8;
  std::vector<std::string_view> seen(kThreads);
  {
    // jthread joins in its destructor, so the end of this block waits for every thread before seen
    // is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Each thread writes its own element, so seen needs no lock; i is captured by value because
      // the loop goes on changing it.
      threads.emplace_back([&, i] { seen[i] = CompressedDescriptor(file).value_or(""); });
    }
  }
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i].data(), seen[0].data());
  EXPECT_EQ(Gunzip(seen[0]), SerializedDescriptor(file));
}

TEST(SerializedDescriptor, CarriesEveryFieldsJsonName) {
  struct Case {
    std::string path, message, field, json;
  };
  // userId shows that a name already in JSON form stays as it is.
  const Case cases[] = {
      {"label.proto", "ListLabelsResponse", "label_sets", "labelSets"},
      {"identity.proto", "Identity", "userId", "userId"},
      {"property.proto", "Property", "string_list", "stringList"},
      {"version/version.proto", "Version", "resource_id", "resourceId"},
  };
  for (const auto& c : cases) {
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(c.path);
    ASSERT_NE(file, nullptr);
    google::protobuf::FileDescriptorProto proto;
    ASSERT_TRUE(proto.ParseFromString(SerializedDescriptor(file)));
    EXPECT_EQ(proto.name(), c.path);
    // Without this flag a case whose message or field is gone would pass unnoticed.
    bool found = false;
    for (const auto& m : proto.message_type()) {
      for (const auto& f : m.field()) {
        EXPECT_TRUE(f.has_json_name()) << m.name() << "." << f.name();
        if (m.name() == c.message && f.name() == c.field) {
          found = true;
          EXPECT_EQ(f.json_name(), c.json);
        }
      }
    }
    EXPECT_TRUE(found) << c.message << "." << c.field;
  }
}

}  // namespace
}  // namespace schema
