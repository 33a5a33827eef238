/*
 * These tests work on real files in temporary directories and judge replacement, staging and
 * clean-up by what the directory holds afterwards. The flush order is seen through a recording
 * DiskSync handed to RenameDurably. Several tests drop the staging or replacement object at the
 * end of an inner block, because its destructor does the removal that the next lines check. Cases
 * that need a file of another user are set up in full only when run as root, and the expectations
 * follow that.
 */
#include "core/durable_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/file_mode.h"
#include "testsupport/temp_dir.h"

namespace core {
namespace {

namespace fs = std::filesystem;

TEST(RenameDurably, FlushesTheFileBeforeAndTheDirectoryAfterTheRename) {
  testsupport::TempDir dir;
  dir.Write("new", "whole content");
  dir.Write("old", "old content");
  // Reading "old" at each flush shows on which side of the rename the flush falls, since the name
  // changes content at that moment.
  struct Recorder : DiskSync {
    const testsupport::TempDir* dir;
    std::vector<std::string> seen;  // path, then what "old" held at that time
    Status Sync(const std::string& path) override {
      seen.push_back(path);
      seen.push_back(dir->Read("old"));
      return SystemDiskSync().Sync(path);
    }
  } recorder;
  // Sync reads through this pointer, so it has to be set before RenameDurably gets the recorder.
  recorder.dir = &dir;
  ASSERT_TRUE(RenameDurably(dir.str() + "/new", dir.str() + "/old", recorder));
  // Two flushes, two entries each: "new" while the name still holds the old content, then the
  // directory once the name holds the new one.
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{dir.str() + "/new", "old content", dir.str(),
                                                     "whole content"}));
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST(ReplacementFile, ReplacesALinkOrAnotherUsersFileWithoutWritingThroughIt) {
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  const fs::path target = elsewhere.Write("target", "keep");
  const std::string path = dir.str() + "/file";
  // The mask is fixed so that the mode check does not depend on the caller's environment: 0644
  // less 022 stays 0644. It belongs to the whole process, hence the restore after the loop.
  const mode_t old_mask = ::umask(022);
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "symbolic link" : "another user's file");
    // Removes a link itself, not its target; in the first round there is nothing to remove, which
    // is no error.
    fs::remove(path);
    if (link) {
      fs::create_symlink(target, path);
    } else {
      dir.Write("file", "theirs");
      ::chmod(path.c_str(), 0666);
      // Only root may give a file away. Otherwise the file stays our own with mode 0666, and the
      // round still shows that the old mode is not taken over.
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
      }
    }
    ASSERT_TRUE(WriteFileReplacing(path, "mine", 0644));
    struct stat st {};
    // lstat does not follow links, so a regular file here means that the link itself was replaced.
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
    // Puts the old content back, so that the second round cannot pass on what the first one wrote.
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
    // Never committed: the block's end destroys it with "half" written, before the directory is
    // looked at.
    auto file = ReplacementFile::Create(dir.str() + "/file", 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("half"));
  }
  EXPECT_EQ(dir.Read("file"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // The missing directory is already reported by Create, and the message names the final path, not
  // a temporary one.
  auto missing_dir = ReplacementFile::Create(dir.str() + "/gone/file", 0600);
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().Message(),
            "open " + dir.str() + "/gone/file: no such file or directory");
}

std::vector<std::string> Names(const testsupport::TempDir& dir) {
  // Directory order is unspecified, so the names are sorted to be comparable with a list. Hidden
  // names are included.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Nameless until linked where the file system allows it (a process killed
// while writing leaves nothing), named at once elsewhere; either way gone
// when dropped before it was released.
TEST(StagingFile, HasANameOnlyOnceLinkedAndLeavesNothingUnlessReleased) {
  struct Case {
    std::string name;
    bool named_at_once;
  } cases[] = {{"without a name", false}, {"named at once", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // The released round comes last because it leaves "tool" behind; the first round must leave
    // the directory empty for the counts below to start from zero.
    for (bool release : {false, true}) {
      {
        auto file = c.named_at_once
                        ? StagingFile::CreateNamedForTest(dir.str(), "tool.tmp.", 0600, "tool")
                        : StagingFile::Create(dir.str(), "tool.tmp.", 0600, "tool");
        ASSERT_TRUE(file) << file.error().Message();
        ASSERT_TRUE(file->Write("content"));
        // The nameless case expects the temporary directory's file system to support O_TMPFILE;
        // elsewhere one name would show up here.
        EXPECT_EQ(Names(dir).size(), c.named_at_once ? 1u : 0u);
        EXPECT_EQ(file->path().empty(), !c.named_at_once);
        // Linking after the close checks that a file can still get its name once its writing
        // descriptor is gone.
        ASSERT_TRUE(file->CloseForWriting());
        auto linked = file->Link();
        ASSERT_TRUE(linked) << linked.error().Message();
        // For the file named at once, Link hands back the name it already had.
        EXPECT_EQ(*linked, file->path());
        EXPECT_EQ(fs::path(*linked).parent_path(), dir.path());
        EXPECT_THAT(fs::path(*linked).filename().string(), ::testing::StartsWith("tool.tmp."));
        EXPECT_EQ(dir.Read(fs::path(*linked).filename()), "content");
        EXPECT_EQ(testsupport::FileMode(*linked), 0600u);
        const std::string kept = dir.str() + "/tool";
        // Release follows the rename, as it tells the destructor that the file has been moved; the
        // other round leaves the linked name for the destructor to remove.
        if (release) {
          ASSERT_EQ(::rename(linked->c_str(), kept.c_str()), 0);
          file->Release();
        }
      }
      EXPECT_EQ(Names(dir),
                release ? std::vector<std::string>{"tool"} : std::vector<std::string>{});
    }
  }
}

// What killed processes left is removed; a link (not followed), another
// user's file, a directory, a FIFO, a file a live staging file holds and
// names of another prefix stay.
TEST(StagingFile, StaleFilesOfKilledProcessesAreRemovedAndNothingElse) {
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  const fs::path target = elsewhere.Write("target", "keep");
  // Plain files that no process has locked, one of them empty, stand for what killed processes
  // left.
  dir.Write("tool.tmp.stale1", "half");
  dir.Write("tool.tmp.stale2", "");
  dir.Write("tool.tmp.theirs", "theirs");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir.path() / "tool.tmp.theirs").c_str(), 4242, 4242), 0);
  }
  fs::create_symlink(target, dir.path() / "tool.tmp.link");
  fs::create_directory(dir.path() / "tool.tmp.dir");
  ASSERT_EQ(::mkfifo((dir.path() / "tool.tmp.fifo").c_str(), 0600), 0);
  dir.Write("tool", "the tool");
  dir.Write("other.tmp.x", "another prefix");
  // Both live files have a name under the prefix by the time of the clean-up, so only their locks
  // set them apart from stale ones. The second also shows that the lock outlasts Link.
  auto live = StagingFile::CreateNamedForTest(dir.str(), "tool.tmp.", 0600, "tool");
  ASSERT_TRUE(live);
  auto live_nameless = StagingFile::Create(dir.str(), "tool.tmp.", 0600, "tool");
  ASSERT_TRUE(live_nameless);
  ASSERT_TRUE(live_nameless->Link());

  ASSERT_TRUE(RemoveStaleFiles(dir.str(), "tool.tmp."));
  // Only the two stale names are missing from this list. The live files' names end in a random
  // part, so they are taken from the objects.
  std::vector<std::string> want = {"other.tmp.x",
                                   "tool",
                                   "tool.tmp.dir",
                                   "tool.tmp.fifo",
                                   "tool.tmp.link",
                                   fs::path(live->path()).filename(),
                                   fs::path(live_nameless->path()).filename()};
  // Without root the chown was skipped, so this file is our own, unlocked, and goes with the stale
  // ones.
  if (::geteuid() == 0) want.push_back("tool.tmp.theirs");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir), want);
  EXPECT_EQ(elsewhere.Read("target"), "keep");

  EXPECT_FALSE(RemoveStaleFiles(dir.str() + "/gone", "tool.tmp."));
}

// A replacement cut off by a crash leaves no temporary; one left by a
// file system without nameless files goes with RemoveStale.
TEST(ReplacementFile, StaleTemporariesOfThePathAreRemoved) {
  testsupport::TempDir dir;
  const std::string path = dir.str() + "/file";
  // A leftover of "file" is a hidden name beginning with ".file.tmp-"; the one for "other" must
  // survive.
  dir.Write(".file.tmp-left", "half");
  dir.Write(".other.tmp-left", "half");
  {
    auto live = ReplacementFile::Create(path, 0600);
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->Write("new"));
    // Runs while a replacement of the same path is under way; the Commit below then shows that it
    // was not disturbed.
    ASSERT_TRUE(ReplacementFile::RemoveStale(path));
    // The live replacement is not listed because it has no name yet, which again relies on
    // O_TMPFILE.
    EXPECT_EQ(Names(dir), (std::vector<std::string>{".other.tmp-left"}));
    ASSERT_TRUE(live->Commit());
  }
  EXPECT_EQ(Names(dir), (std::vector<std::string>{".other.tmp-left", "file"}));
  EXPECT_EQ(dir.Read("file"), "new");
}

}  // namespace
}  // namespace core
