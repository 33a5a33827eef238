#include "runner/core/path.h"

#include <gtest/gtest.h>

namespace runner::core {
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
  EXPECT_EQ(JoinPath({"/work", "", "jobs/", "../x"}), "/work/x");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

}  // namespace
}  // namespace runner::core
