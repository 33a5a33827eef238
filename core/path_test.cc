/*
 * Tables of paths and expected texts pin down the edge cases of the lexical path functions; no
 * file is touched.
 */
#include "core/path.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(PathTest, CleansAndJoins) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},       {"a/b", "a/b"},   {"./a//b/", "a/b"},
      {"a/../b", "b"}, {"../x", "../x"}, {"a/../../x", "../x"},
      {"/../x", "/x"}, {"/", "/"},       {"a/./b/..", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  // The joined text is "/work/jobs//../x": the empty element adds no slash, the doubled slash
  // vanishes and ".." removes "jobs".
  EXPECT_EQ(JoinPath({"/work", "", "jobs/", "../x"}), "/work/x");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(PathTest, SplitsAtTheLastSlash) {
  struct Case {
    const char* in;
    const char* dir;
    const char* base;
  } cases[] = {
      {"/srv/runner/config.yaml", "/srv/runner", "config.yaml"},
      {"/config.yaml", "/", "config.yaml"},
      {"config.yaml", ".", "config.yaml"},
      {"a//b", "a/", "b"},
      {"a/b/", "a/b", ""},
  };
  // Neither function cleans its input, so "a//b" keeps a slash in its directory and "a/b/" has an
  // empty name.
  for (const Case& c : cases) {
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
  }
}

}  // namespace
}  // namespace core
