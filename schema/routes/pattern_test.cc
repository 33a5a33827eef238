/*
 * Exercises the compiler with hand-written programs and the matcher with both parsed templates and
 * such programs. The hand-written ones reach what ParseTemplate does not emit, such as joins of
 * several segments, no-ops and broken operand values. Refusals are checked by error kind and by
 * message fragment, matches by the complete set of bindings.
 */
#include "schema/routes/pattern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "schema/routes/path_template.h"

namespace schema::routes {
namespace {

using ::testing::HasSubstr;

// Uses EXPECT because the fatal ASSERT macros work only in functions that return void.
Pattern FromTemplate(const std::string& path_template) {
  auto input = ParseTemplate(path_template);
  EXPECT_TRUE(input.has_value()) << path_template;
  auto pattern = Compile(*input);
  EXPECT_TRUE(pattern.has_value()) << path_template;
  return *pattern;
}

TEST(Compile, RejectsMalformedPrograms) {
  struct Case {
    const char* name;
    PatternInput input;
    const char* want;
  };
  // Two entries make 0 and 1 the valid indices, so the rows with 2 and -1 test just beyond each
  // end.
  const std::vector<std::string> pool = {"v1", "id"};
  // Operation numbers in the messages count pairs, not integers: in {2, 0, 6, 0} the code 6 is the
  // third integer but operation 1. In the last row the take leaves one value pending, the join
  // keeps it at one, the first bind uses it up and operation 3 finds none.
  const Case cases[] = {
      {"version 0", {0, {2, 0}, pool, ""}, "version 0 is not supported"},
      {"version 2", {2, {2, 0}, pool, ""}, "version 2 is not supported"},
      {"odd list", {1, {2, 0, 1}, pool, ""}, "odd length 3"},
      {"unknown code 6", {1, {2, 0, 6, 0}, pool, ""}, "unknown operation code 6 at operation 1"},
      {"negative code", {1, {-1, 0}, pool, ""}, "unknown operation code -1"},
      {"literal past the pool", {1, {2, 2}, pool, ""}, "pool index 2 outside the pool of 2"},
      {"literal before the pool", {1, {2, -1}, pool, ""}, "pool index -1"},
      {"bind past the pool", {1, {1, 0, 4, 1, 5, 7}, pool, ""}, "pool index 7"},
      {"literal into an empty pool", {1, {2, 0}, {}, ""}, "outside the pool of 0"},
      {"second deep wildcard",
       {1, {3, 0, 2, 0, 3, 0}, pool, ""},
       "second take-all-remaining operation at operation 2"},
      {"join of none", {1, {1, 0, 4, 0}, pool, ""}, "join of 0 segments at operation 1"},
      {"join of fewer than none", {1, {1, 0, 4, -2}, pool, ""}, "join of -2 segments"},
      {"join past what is pending",
       {1, {1, 0, 4, 2}, pool, ""},
       "join of 2 segments with 1 pending"},
      {"join after every value was bound",
       {1, {1, 0, 5, 1, 4, 1}, pool, ""},
       "join of 1 segments with 0 pending at operation 2"},
      {"bind with nothing pending",
       {1, {5, 1}, pool, ""},
       "bind with nothing pending at operation 0"},
      {"second bind of one value",
       {1, {1, 0, 4, 1, 5, 1, 5, 1}, pool, ""},
       "bind with nothing pending at operation 3"},
  };
  for (const Case& c : cases) {
    auto got = Compile(c.input);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Checks the wrapped error itself, which the message fragments below could not prove.
    EXPECT_TRUE(got.error().Is(InvalidPattern())) << c.name;
    EXPECT_THAT(got.error().Message(), HasSubstr("invalid pattern: ")) << c.name;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want)) << c.name;
  }
}

// In the second program the operands 99 and -5 lie outside the pool, yet compile because a no-op's
// operand is never looked at.
TEST(Compile, AcceptsWhatTheTemplatesNeverProduce) {
  // No-ops, an empty program and joins of several segments are valid input.
  const PatternInput inputs[] = {
      {1, {}, {}, ""},
      {1, {0, 99, 2, 0, 0, -5}, {"v1"}, ""},
      {1, {1, 0, 1, 0, 4, 2, 5, 0}, {"name"}, "get"},
      {1, {2, 0, 3, 0, 4, 1, 5, 1, 2, 2}, {"a", "rest", "b"}, ""},
  };
  for (const auto& in : inputs) {
    auto got = Compile(in);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // The stored input must come back unchanged, including the no-ops that the compiled operations
    // leave out.
    EXPECT_EQ(got->Input(), in);
  }
}

TEST(Pattern, Match) {
  struct Case {
    const char* name;
    Pattern pattern;
    const char* path;
    const char* verb;
    std::optional<Bindings> want;
  };
  // This pattern and the next differ only in the verb, so the rows below show that a verb must be
  // equal in both directions: missing where one is needed, or given where none is.
  const Pattern poll = FromTemplate("/varn/runners/{runner_id}:poll");
  const Pattern remove = FromTemplate("/varn/runners/{runner_id}");
  const Pattern add_resource = FromTemplate("/v1/resources/{resource.parent_id}");
  const Pattern steps =
      FromTemplate("/v1/organizations/{organization_id}/varn/jobs/{job_id}/steps/{step_idx}:start");
  // The pending count runs 1, 2, 1, 0: two segments are taken, joined and bound to "name". One
  // variable thus covers exactly two segments.
  const Pattern joined = *Compile({1, {1, 0, 1, 0, 4, 2, 5, 0}, {"name"}, ""});
  // The literal "b" after the take-all-remaining operation makes the tail 1. The path "a" fails
  // because it has one segment where position 1 plus the tail needs two.
  const Pattern rest = *Compile({1, {2, 0, 3, 0, 4, 1, 5, 1, 2, 2}, {"a", "rest", "b"}, ""});
  const Pattern empty = *Compile({1, {}, {}, ""});
  // An empty Bindings and nullopt are different results: the empty pattern matches "/" with
  // nothing bound, but does not match "x". The row with "varn/runners/" shows that a variable may
  // bind an empty text, since the trailing slash still yields a segment.
  const Case cases[] = {
      {"poll with its verb", poll, "varn/runners/r1", "poll", Bindings{{"runner_id", "r1"}}},
      {"leading slash", poll, "/varn/runners/r1", "poll", Bindings{{"runner_id", "r1"}}},
      {"poll without a verb", poll, "varn/runners/r1", "", std::nullopt},
      {"poll with another verb", poll, "varn/runners/r1", "start", std::nullopt},
      {"removal without a verb", remove, "varn/runners/r1", "", Bindings{{"runner_id", "r1"}}},
      {"removal with the poll verb", remove, "varn/runners/r1", "poll", std::nullopt},
      {"literal differs", remove, "varn/runner/r1", "", std::nullopt},
      {"too short", remove, "varn/runners", "", std::nullopt},
      {"too long", remove, "varn/runners/r1/x", "", std::nullopt},
      {"dotted variable", add_resource, "/v1/resources/p1", "",
       Bindings{{"resource.parent_id", "p1"}}},
      {"two segments after resources", add_resource, "/v1/resources/a/b", "", std::nullopt},
      {"three variables", steps, "/v1/organizations/o1/varn/jobs/j1/steps/2", "start",
       Bindings{{"organization_id", "o1"}, {"job_id", "j1"}, {"step_idx", "2"}}},
      {"empty segment is still a segment", remove, "varn/runners/", "",
       Bindings{{"runner_id", ""}}},
      {"join of two", joined, "x/y", "", Bindings{{"name", "x/y"}}},
      {"rest takes the middle", rest, "a/x/y/b", "", Bindings{{"rest", "x/y"}}},
      {"rest takes nothing", rest, "a/b", "", Bindings{{"rest", ""}}},
      {"rest leaves room for the tail", rest, "a", "", std::nullopt},
      {"rest tail must match", rest, "a/x/c", "", std::nullopt},
      {"empty pattern, empty path", empty, "", "", Bindings{}},
      {"empty pattern, root", empty, "/", "", Bindings{}},
      {"empty pattern, one segment", empty, "x", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing optionals checks in one step whether the path matched and, if so, every name and
    // text bound.
    EXPECT_EQ(c.pattern.Match(c.path, c.verb), c.want) << c.name;
  }
}

}  // namespace
}  // namespace schema::routes
