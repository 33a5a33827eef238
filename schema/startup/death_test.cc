// A pattern that does not compile ends the process before any command runs.
#include <gtest/gtest.h>

#include "schema/routes/pattern.h"
#include "schema/startup/startup.h"
#include "schema/startup/synthetic_schema.h"

namespace schema::startup {
namespace {

// Two methods over one message: the template of "Good" is well formed, that of "Broken" lacks its
// closing brace. Start-up therefore has to pick out the failing method by name, with a valid one
// standing before it.
constexpr char kBadPackageText[] = R"pb(
  name: "synth/bad.proto"
  package: "test.bad"
  dependency: "google/api/annotations.proto"
  syntax: "proto3"
  message_type {
    name: "Req"
    field { name: "id" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
  }
  service {
    name: "S"
    method {
      name: "Good"
      input_type: "Req"
      output_type: "Req"
      options {
        [google.api.http] { get: "/v1/{id}" }
      }
    }
    method {
      name: "Broken"
      input_type: "Req"
      output_type: "Req"
      options {
        [google.api.http] { get: "/v1/{id" }
      }
    }
  }
)pb";

class PatternInitializationDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary anew for the child, which repeats the test body up
  // to the death statement; the synthetic schema is built there too.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PatternInitializationDeathTest, ABadTemplateEndsThePackageStartUp) {
  testing::SyntheticSchemas schemas;
  const auto* file = schemas.Add(kBadPackageText);
  ASSERT_NE(file, nullptr);
  const PackageManifest manifest = {"test.bad", {}, {}, {}};
  const google::protobuf::FileDescriptor* files[] = {file};
  // The anchors at both ends require the fatal line, time stamp included, to be the whole of
  // stderr.
  EXPECT_EXIT(StartPackage(manifest, files), ::testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ FATAL: Pattern initialization failed: /test.bad.S/Broken: path "
              "template \"/v1/\\{id\": unterminated variable\n$");
}

TEST_F(PatternInitializationDeathTest, TheCompilersErrorIsTheMessage) {
  // The pair 5, 0 asks for a bind as the very first operation, when no value has been captured
  // yet.
  auto rejected = routes::Compile({1, {5, 0}, {"id"}, ""});
  ASSERT_FALSE(rejected.has_value());
  // The error goes in directly, so no method name stands before it; without a leading anchor the
  // time stamp is left unchecked.
  EXPECT_EXIT(PatternInitializationFailed(rejected.error()), ::testing::ExitedWithCode(1),
              "FATAL: Pattern initialization failed: invalid pattern: bind with nothing pending "
              "at operation 0\n$");
}

}  // namespace
}  // namespace schema::startup
