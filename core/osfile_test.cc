#include "core/osfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Where the torn part cannot be cut off (here a pipe, which has no length),
// the next record starts on a line of its own.
TEST(RecordAppender, StartsTheNextRecordOnANewLineWhenItCannotCutBack) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  RecordAppender appender;
  const std::string big(static_cast<size_t>(capacity) + 100, 'x');
  auto full = appender.Append(fds[1], "pipe", big + "\n");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "write pipe: resource temporarily unavailable");

  std::string got(static_cast<size_t>(capacity) + 16, '\0');
  ASSERT_EQ(::read(fds[0], got.data(), got.size()), capacity);
  ASSERT_TRUE(appender.Append(fds[1], "pipe", "next\n"));
  ASSERT_TRUE(appender.Append(fds[1], "pipe", "last\n"));
  got.assign(64, '\0');
  const ssize_t n = ::read(fds[0], got.data(), got.size());
  ASSERT_GT(n, 0);
  EXPECT_EQ(got.substr(0, static_cast<size_t>(n)), "\nnext\nlast\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace core
