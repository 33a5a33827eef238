/*
 * Runs Create on a real temporary directory: with missing parents, then on a directory already
 * there, then on a path blocked by a file.
 */
#include "runner/workdir/workdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testsupport/file_mode.h"
#include "testsupport/temp_dir.h"

namespace runner::workdir {
namespace {

TEST(CreateWorkingDirectory, MakesItWithItsParentsOrSaysWhatIsInTheWay) {
  testsupport::TempDir dir;
  const std::string nested = dir.str() + "/a/b";
  ASSERT_TRUE(Create(nested));
  EXPECT_EQ(testsupport::FileMode(dir.str() + "/a"), 0750u);
  EXPECT_EQ(testsupport::FileMode(nested), 0750u);
  dir.Write("a/b/config.yaml", "x");
  EXPECT_TRUE(Create(nested)) << "one that is there already";
  EXPECT_EQ(dir.Read("a/b/config.yaml"), "x");

  // A file stands where a parent directory belongs, so the error names that parent and not the
  // work directory asked for.
  dir.Write("file", "");
  auto blocked = Create(dir.str() + "/file/work");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(),
            "failed to create working directory: mkdir " + dir.str() + "/file: not a directory");
}

}  // namespace
}  // namespace runner::workdir
