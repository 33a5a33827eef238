#include "core/durable_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/file_mode.h"
#include "testsupport/temp_dir.h"

namespace core {
namespace {

namespace fs = std::filesystem;

TEST(RenameDurably, FlushesTheFileBeforeAndTheDirectoryAfterTheRename) {
  testsupport::TempDir dir;
  dir.Write("new", "whole content");
  dir.Write("old", "old content");
  struct Recorder : DiskSync {
    const testsupport::TempDir* dir;
    std::vector<std::string> seen;  // path, then what "old" held at that time
    Status Sync(const std::string& path) override {
      seen.push_back(path);
      seen.push_back(dir->Read("old"));
      return SystemDiskSync().Sync(path);
    }
  } recorder;
  recorder.dir = &dir;
  ASSERT_TRUE(RenameDurably(dir.str() + "/new", dir.str() + "/old", recorder));
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{dir.str() + "/new", "old content", dir.str(),
                                                     "whole content"}));
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST(ReplacementFile, ReplacesALinkOrAnotherUsersFileWithoutWritingThroughIt) {
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  const fs::path target = elsewhere.Write("target", "keep");
  const std::string path = dir.str() + "/file";
  const mode_t old_mask = ::umask(022);
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "symbolic link" : "another user's file");
    fs::remove(path);
    if (link) {
      fs::create_symlink(target, path);
    } else {
      dir.Write("file", "theirs");
      ::chmod(path.c_str(), 0666);
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
      }
    }
    ASSERT_TRUE(WriteFileReplacing(path, "mine", 0644));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(dir.Read("file"), "mine");
  }
  ::umask(old_mask);
  EXPECT_EQ(elsewhere.Read("target"), "keep");
  // Only the file itself is left: no temporary name stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Without the flushes the file is replaced all the same, whole.
TEST(ReplacementFile, EitherLastingReplacesTheFileWhole) {
  testsupport::TempDir dir;
  const std::string path = dir.str() + "/file";
  for (Lasting lasting : {Lasting::kNewFile, Lasting::kUntilPowerLoss}) {
    SCOPED_TRACE(lasting == Lasting::kNewFile ? "new file" : "until a power loss");
    dir.Write("file", "old");
    ASSERT_TRUE(WriteFileReplacing(path, "new content", 0600, lasting));
    EXPECT_EQ(dir.Read("file"), "new content");
    EXPECT_EQ(testsupport::FileMode(path), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(ReplacementFile, UncommittedFileLeavesNothingAndTheOldContentStays) {
  testsupport::TempDir dir;
  dir.Write("file", "old");
  {
    auto file = ReplacementFile::Create(dir.str() + "/file", 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("half"));
  }
  EXPECT_EQ(dir.Read("file"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  auto missing_dir = ReplacementFile::Create(dir.str() + "/gone/file", 0600);
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().Message(),
            "open " + dir.str() + "/gone/file: no such file or directory");
}

}  // namespace
}  // namespace core
