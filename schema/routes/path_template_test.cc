/*
 * Checks the parser against operation lists, pools and verbs written out by hand, and its refusals
 * against fragments of the error text. Each accepted template is also passed to Compile, which
 * ties the parser's output to the rules of the stack program.
 */
#include "schema/routes/path_template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace schema::routes {
namespace {

using ::testing::HasSubstr;

TEST(ParseTemplate, WorkedRows) {
  struct Case {
    const char* path_template;
    PatternInput want;
  };
  const Case cases[] = {
      {"/v1/organizations/{organization_id}/varn/jobs/{job_id}/steps/{step_idx}/logs:start",
       {1,
        {2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3, 2, 4, 1, 0, 4, 1, 5, 5, 2, 6, 1, 0, 4, 1, 5, 7, 2, 8},
        {"v1", "organizations", "organization_id", "varn", "jobs", "job_id", "steps", "step_idx",
         "logs"},
        "start"}},
      {"/v1/organizations/{org_id}/services/{service_id}/labels",
       {1,
        {2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3, 1, 0, 4, 1, 5, 4, 2, 5},
        {"v1", "organizations", "org_id", "services", "service_id", "labels"},
        ""}},
      {"/v1/resources", {1, {2, 0, 2, 1}, {"v1", "resources"}, ""}},
      // A word that is also a variable name is one pool entry.
      {"/v1/organizations/{id}/teams/name/{name}/availability",
       {1,
        {2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3, 2, 4, 1, 0, 4, 1, 5, 4, 2, 5},
        {"v1", "organizations", "id", "teams", "name", "availability"},
        ""}},
      {"/v1/resources/{resource.parent_id}",
       {1, {2, 0, 2, 1, 1, 0, 4, 1, 5, 2}, {"v1", "resources", "resource.parent_id"}, ""}},
      {"/varn/runners/{runner_id}:poll",
       {1, {2, 0, 2, 1, 1, 0, 4, 1, 5, 2}, {"varn", "runners", "runner_id"}, "poll"}},
      {"/v1/things:batchGet", {1, {2, 0, 2, 1}, {"v1", "things"}, "batchGet"}},
      {"/files/*/**", {1, {2, 0, 1, 0, 3, 0}, {"files"}, ""}},
      // A colon before the last segment belongs to its word.
      {"/a:b/c", {1, {2, 0, 2, 1}, {"a:b", "c"}, ""}},
  };
  for (const Case& c : cases) {
    auto got = ParseTemplate(c.path_template);
    ASSERT_TRUE(got.has_value()) << c.path_template << ": " << got.error().Message();
    // The comparison covers version, operations, pool order and verb, so a change in the numbering
    // of texts fails here even if the pattern would match the same paths.
    EXPECT_EQ(*got, c.want) << c.path_template;
    EXPECT_TRUE(Compile(*got).has_value()) << c.path_template;
  }
}

TEST(ParseTemplate, RejectsWhatItCannotCompile) {
  struct Case {
    const char* path_template;
    const char* want;
  };
  const Case cases[] = {
      {"v1/resources", "does not start with"},
      {"", "does not start with"},
      {"/", "empty segment"},
      {"/v1//resources", "empty segment"},
      {"/v1/resources/", "empty segment"},
      {"/v1/resources:", "empty verb"},
      {"/v1/{id", "unterminated variable"},
      {"/v1/{}", "is no field path"},
      {"/v1/{1id}", "is no field path"},
      {"/v1/{a..b}", "is no field path"},
      {"/v1/{a.}", "is no field path"},
      {"/v1/{name=*}", "is no field path"},
      {"/v1/{name=things/*}", "unterminated variable"},
      {"/v1/a{b}", "brace inside the word"},
      {"/v1/a}", "brace inside the word"},
  };
  for (const Case& c : cases) {
    auto got = ParseTemplate(c.path_template);
    // The assertion ends the test on an unexpected success, before error() is called on a result
    // that holds a value.
    ASSERT_FALSE(got.has_value()) << c.path_template;
    EXPECT_THAT(got.error().Message(), HasSubstr("path template \"")) << c.path_template;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want)) << c.path_template;
  }
}

}  // namespace
}  // namespace schema::routes
