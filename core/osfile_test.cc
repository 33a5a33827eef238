#include "core/osfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/file_mode.h"
#include "testsupport/temp_dir.h"

namespace core {
namespace {

TEST(CreateDirectories, CreatesMissingParentsWithTheModeLessTheMask) {
  testsupport::TempDir dir;
  mode_t old = ::umask(022);
  std::string deep = dir.str() + "/a/b/c/";
  ASSERT_TRUE(CreateDirectories(deep, 0750));
  ::umask(old);
  EXPECT_EQ(testsupport::FileMode(dir.str() + "/a"), 0750u);
  EXPECT_EQ(testsupport::FileMode(dir.str() + "/a/b/c"), 0750u);
  // Again: an existing directory is fine.
  EXPECT_TRUE(CreateDirectories(deep, 0700));
}

TEST(CreateDirectories, RefusesAFileInTheWay) {
  testsupport::TempDir dir;
  dir.Write("file", "x");
  auto at_file = CreateDirectories(dir.str() + "/file", 0750);
  ASSERT_FALSE(at_file);
  EXPECT_EQ(at_file.error().Message(), "mkdir " + dir.str() + "/file: not a directory");
  auto below_file = CreateDirectories(dir.str() + "/file/sub", 0750);
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().Message(), "mkdir " + dir.str() + "/file: not a directory");
}

TEST(ReadFile, ReadsAndNamesTheFailingStep) {
  testsupport::TempDir dir;
  std::string big(200 * 1024, 'x');
  dir.Write("big", big);
  auto content = ReadFile(dir.str() + "/big");
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, big);

  auto missing = ReadFile(dir.str() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.str() + "/missing: no such file or directory");
  EXPECT_TRUE(IsFileNotFound(missing.error()));
  EXPECT_TRUE(IsFileNotFound(Wrap(missing.error(), "context")));

  auto directory = ReadFile(dir.str());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "read " + dir.str() + ": is a directory");
  EXPECT_FALSE(IsFileNotFound(directory.error()));
}

}  // namespace
}  // namespace core
