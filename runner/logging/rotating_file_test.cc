/*
 * Drives RotatingFile and FileSink on real directories, with a limit of 1 MiB and a clock that
 * moves only when told, so backup names can be written out in advance. Most cases write blocks
 * sized to cross the limit, then compare the directory's listing and the contents of its files.
 * Backup stamps have millisecond resolution, so a test that rotates repeatedly has to advance the
 * clock between rotations, or a later backup would replace an earlier one of the same name.
 */
#include "runner/logging/rotating_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/osfile.h"
#include "runner/logging/recording_sink.h"
#include "testsupport/fake_clock.h"
#include "testsupport/file_mode.h"
#include "testsupport/small_filesystem.h"
#include "testsupport/stderr_capture.h"
#include "testsupport/temp_dir.h"

namespace runner::logging {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using TimePoint = std::chrono::system_clock::time_point;

// The same number of bytes as max_size_mb = 1, so sizes built from it sit exactly at, under or
// over the limit.
constexpr size_t kMiB = 1024 * 1024;
// 2025-01-31T14:05:09.123Z
const TimePoint kStart =
    std::chrono::sys_days{std::chrono::January / 31 / 2025} + 14h + 5min + 9s + 123ms;

// Directory iteration has no set order, so the names are sorted. Since '-' sorts before '.',
// backups come ahead of varn-runner.log. Subdirectories are listed too, but not entered.
std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A rotating file in a temporary directory, on a clock the test moves.
class Rotation : public ::testing::Test {
 protected:
  // The mask narrows the modes of newly created files and directories, so it is fixed for the mode
  // checks: 0644 and 0744 both pass through 022 unchanged. It is process-wide and therefore put
  // back afterwards.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // Only builds the object; the disk is first touched by a Write. With both limits at zero,
  // pruning is off and every backup stays.
  std::unique_ptr<RotatingFile> Open(int max_backups = 0, int max_age_days = 0,
                                     std::string name = "varn-runner.log") {
    return std::make_unique<RotatingFile>(
        RotatingFileOptions{
            .filename = (dir_.path() / name).string(),
            .max_size_mb = 1,
            .max_backups = max_backups,
            .max_age_days = max_age_days,
        },
        clock_);
  }
  std::string Read(const std::string& name) const { return dir_.Read(name); }

  testsupport::TempDir dir_;
  // The files hold a reference to this clock. They are locals of the test bodies, so they are gone
  // before the fixture's members are destroyed.
  testsupport::FakeClock clock_{kStart};

 private:
  mode_t old_umask_ = 0;
};

TEST(BackupName, StampInUtcBetweenBaseAndExtension) {
  EXPECT_EQ(RotatingFile::BackupName("/srv/log/varn-runner.log", kStart),
            "/srv/log/varn-runner-2025-01-31T14-05-09.123.log");
  // Without a slash in the name the result has no directory either, not even "./".
  EXPECT_EQ(RotatingFile::BackupName("app", kStart), "app-2025-01-31T14-05-09.123");
  // Only the last dot starts the extension, so "a.b" stays together ahead of the stamp.
  EXPECT_EQ(RotatingFile::BackupName("d/a.b.txt", kStart + 1ms),
            "d/a.b-2025-01-31T14-05-09.124.txt");
  // Milliseconds are padded to three digits, which keeps stamps at the fixed width that pruning
  // expects. A file directly under the root keeps its single slash.
  EXPECT_EQ(RotatingFile::BackupName("/x.log", kStart - 123ms), "/x-2025-01-31T14-05-09.000.log");
}

TEST_F(Rotation, OpensLazilyAndAppendsToAnExistingFile) {
  auto file = Open();
  // Constructing the object creates nothing, not even an empty log.
  EXPECT_TRUE(Names(dir_.path()).empty());
  ASSERT_TRUE(file->Write("first\n"));
  EXPECT_EQ(testsupport::FileMode(dir_.path() / "varn-runner.log"), 0644u);
  ASSERT_TRUE(file->Close());

  // A new object has no size of its own yet; it takes the size from the file on disk and appends.
  auto again = Open();
  ASSERT_TRUE(again->Write("second\n"));
  EXPECT_EQ(Read("varn-runner.log"), "first\nsecond\n");
  EXPECT_THAT(Names(dir_.path()), ElementsAre("varn-runner.log"));
}

TEST_F(Rotation, FullFileMovesToATimeStampedBackupKeepingItsMode) {
  auto file = Open();
  // Each block fits alone, but 600 + 600 KiB is over 1024 KiB, so the second forces a rotation and
  // goes whole into the new file.
  std::string a(600 * 1024, 'a'), b(600 * 1024, 'b');
  ASSERT_TRUE(file->Write(a));
  // Changed behind the open file's back: rotation reads the mode from disk at that moment, so the
  // new file must get 0600 and not the default 0644.
  ASSERT_EQ(::chmod((dir_.path() / "varn-runner.log").c_str(), 0600), 0);
  // The backup is named after the moment of rotation, 14:05:14, not after the time the file was
  // started.
  clock_.Advance(5s);
  ASSERT_TRUE(file->Write(b));
  EXPECT_THAT(Names(dir_.path()),
              ElementsAre("varn-runner-2025-01-31T14-05-14.123.log", "varn-runner.log"));
  EXPECT_EQ(Read("varn-runner-2025-01-31T14-05-14.123.log"), a);
  EXPECT_EQ(Read("varn-runner.log"), b);
  EXPECT_EQ(testsupport::FileMode(dir_.path() / "varn-runner.log"), 0600u);
}

TEST_F(Rotation, ExactlyTheMaximumFitsAndOneByteMoreIsRefused) {
  auto file = Open();
  // The length check comes before the directory or the file is opened, which is why the listing is
  // still empty afterwards.
  auto refused = file->Write(std::string(kMiB + 1, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_TRUE(Names(dir_.path()).empty());

  // 1,048,575 bytes plus one is exactly the limit and stays; only a sum above it rotates, as the
  // "z" then does.
  ASSERT_TRUE(file->Write(std::string(kMiB - 1, 'x')));
  ASSERT_TRUE(file->Write("y"));  // exactly full: no rotation
  EXPECT_THAT(Names(dir_.path()), ElementsAre("varn-runner.log"));
  ASSERT_TRUE(file->Write("z"));
  EXPECT_EQ(Names(dir_.path()).size(), 2u);
  EXPECT_EQ(Read("varn-runner.log"), "z");
}

TEST_F(Rotation, ExistingFileTooFullForTheFirstWriteIsRotatedAtOpen) {
  // 1,048,566 bytes on disk plus 20 to write is 10 over the limit, so the old file is moved aside
  // before anything is appended.
  dir_.Write("varn-runner.log", std::string(kMiB - 10, 'o'));
  auto file = Open();
  ASSERT_TRUE(file->Write(std::string(20, 'n')));
  EXPECT_THAT(Names(dir_.path()),
              ElementsAre("varn-runner-2025-01-31T14-05-09.123.log", "varn-runner.log"));
  EXPECT_EQ(Read("varn-runner.log"), std::string(20, 'n'));
}

TEST_F(Rotation, KeepsAtMostMaxBackupsNewestFirst) {
  auto file = Open(/*max_backups=*/2);
  // 524,289 bytes: one block fits, two exceed the limit by 2 bytes, so each write after the first
  // rotates.
  std::string big(kMiB / 2 + 1, 'x');
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(1h);
    ASSERT_TRUE(file->Write(big));
  }
  // Five writes, four rotations at 16:05, 17:05, 18:05, 19:05: two kept.
  EXPECT_THAT(Names(dir_.path()),
              ElementsAre("varn-runner-2025-01-31T18-05-09.123.log",
                          "varn-runner-2025-01-31T19-05-09.123.log", "varn-runner.log"));
}

// Age is judged by the stamp in the name, since all these files were created just now. The cutoff
// is 24 hours before the clock, 2025-01-30T14:05:09.123. A name counts only with the right prefix,
// a well-formed stamp and the right extension, and a directory is passed over even when its name
// fits.
TEST_F(Rotation, RemovesBackupsOlderThanMaxAgeAndLeavesOtherFilesAlone) {
  dir_.Write("varn-runner-2025-01-28T14-05-09.123.log", "3 days old");
  dir_.Write("varn-runner-2025-01-31T02-05-09.123.log", "12 hours old");
  dir_.Write("varn-runner-notastamp.log", "unrelated");
  dir_.Write("other-2025-01-01T00-00-00.000.log", "another log");
  dir_.Write("varn-runner-2025-01-01T00-00-00.000.txt", "another extension");
  std::filesystem::create_directory(dir_.path() / "varn-runner-2025-01-01T00-00-00.000.log");

  auto file = Open(/*max_backups=*/0, /*max_age_days=*/1);
  // Pruning also runs when the file is opened, so the three-day-old backup goes without any
  // rotation.
  ASSERT_TRUE(file->Write("line\n"));
  EXPECT_THAT(Names(dir_.path()),
              UnorderedElementsAre("varn-runner-2025-01-31T02-05-09.123.log",
                                   "varn-runner-notastamp.log", "other-2025-01-01T00-00-00.000.log",
                                   "varn-runner-2025-01-01T00-00-00.000.txt",
                                   "varn-runner-2025-01-01T00-00-00.000.log", "varn-runner.log"));

  // A day later the 12-hour-old backup has aged out too, at the next rotation.
  clock_.Advance(24h);
  // The 5 bytes already in the file push this full-size block over the limit. The backup it
  // creates is stamped with the present time and so survives the pruning that follows.
  ASSERT_TRUE(file->Write(std::string(kMiB, 'x')));
  auto names = Names(dir_.path());
  EXPECT_EQ(std::count(names.begin(), names.end(), "varn-runner-2025-01-31T02-05-09.123.log"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "varn-runner-2025-02-01T14-05-09.123.log"), 1);
}

TEST_F(Rotation, MissingDirectoriesAreCreated) {
  auto file = Open(0, 0, "deep/er/varn-runner.log");
  ASSERT_TRUE(file->Write("x\n"));
  EXPECT_EQ(Read("deep/er/varn-runner.log"), "x\n");
  EXPECT_EQ(testsupport::FileMode(dir_.path() / "deep"), 0744u);
  EXPECT_EQ(testsupport::FileMode(dir_.path() / "deep/er"), 0744u);
}

// A plain file stands where the directory should be. The failure comes out of the first Write,
// because the constructor opens nothing.
TEST_F(Rotation, UnusableDirectoryIsReported) {
  dir_.Write("blocker", "");
  auto file = Open(0, 0, "blocker/varn-runner.log");
  auto st = file->Write("x\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "can't make directories for new logfile: mkdir " + dir_.str() +
                                      "/blocker: not a directory");
}

// Whoever renames the log directory and puts a link to one of theirs in its
// place gets none of the runner's files into it, nor has theirs pruned.
TEST_F(Rotation, RotationAndPruningStayInTheDirectoryOpenedFirst) {
  namespace fs = std::filesystem;
  const fs::path logs = dir_.path() / "logs";
  fs::create_directory(logs);
  // Handing in an open directory means the path is never resolved to find it; the descriptor
  // follows the directory through a rename.
  auto directory = std::make_shared<const core::UniqueFd>(
      ::open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory->ok());
  RotatingFile file(
      RotatingFileOptions{
          .filename = (logs / "varn-runner.log").string(),
          .directory = directory,
          .max_size_mb = 1,
          .max_backups = 1,
      },
      clock_);
  const std::string big(kMiB / 2 + 1, 'x');
  ASSERT_TRUE(file.Write(big));

  testsupport::TempDir elsewhere;
  // Named like an old backup, so pruning that went by path would delete it, with max_backups at 1.
  elsewhere.Write("varn-runner-2025-01-01T00-00-00.000.log", "theirs");
  fs::rename(logs, dir_.path() / "logs-moved");
  fs::create_directory_symlink(elsewhere.path(), logs);
  // Each write rotates, at 15:05, 16:05 and 17:05, and all but the newest backup are pruned in the
  // moved directory.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(1h);
    ASSERT_TRUE(file.Write(big));
  }
  EXPECT_THAT(Names(elsewhere.path()), ElementsAre("varn-runner-2025-01-01T00-00-00.000.log"));
  EXPECT_EQ(elsewhere.Read("varn-runner-2025-01-01T00-00-00.000.log"), "theirs");
  EXPECT_THAT(Names(dir_.path() / "logs-moved"),
              ElementsAre("varn-runner-2025-01-31T17-05-09.123.log", "varn-runner.log"));
}

using testsupport::StderrCapture;

TEST_F(Rotation, RefusedLineIsReportedAndStillReachesTheOtherSinks) {
  Logger logger(clock_);
  auto rec = std::make_shared<RecordingSink>();
  // The file's sink comes first, so the recorder proves that a refusal does not stop the sinks
  // after it.
  logger.SetSinks({std::make_shared<FileSink>(std::shared_ptr<RotatingFile>(Open())), rec});
  StderrCapture err;
  // The message alone is as large as the limit; the time, level and line break around it take the
  // line over.
  logger.Log(Level::kInfo, std::string(kMiB, 'x'));
  logger.Log(Level::kInfo, "small");
  std::string reported = err.Text();
  // The exact length is left out because it depends on how the local zone's offset is written.
  EXPECT_THAT(reported, ::testing::StartsWith("Failed to write to log, write length "));
  EXPECT_THAT(reported, ::testing::HasSubstr(" exceeds maximum file size 1048576\n"));
  EXPECT_EQ(rec->lines.size(), 2u);
  EXPECT_THAT(Read("varn-runner.log"), ::testing::EndsWith("msg=small\n"));
}

// A full disk loses the line that did not fit, not the next one: after
// space comes back, lines start where the last whole one ended.
TEST(RotatingFileOnAFullDisk, ATornLineIsTakenBack) {
  auto small = testsupport::SmallFilesystem::Mount(64 * 1024);
  // Where the small filesystem cannot be mounted, the test is skipped rather than failed.
  if (!small) GTEST_SKIP() << small.error().Message();
  const std::string path = (*small)->path() + "/varn-runner.log";
  RotatingFileOptions options;
  options.filename = path;
  // The limit is far above the 64 KiB filesystem, so the disk fills up before a rotation can come
  // into play.
  options.max_size_mb = 1;
  testsupport::FakeClock clock;
  RotatingFile file(options, clock);
  const std::string first = "time=\"2026-12-16T17:24:08Z\" level=info msg=first\n";
  const std::string next = "time=\"2026-12-16T17:24:09Z\" level=debug msg=next\n";
  ASSERT_TRUE(file.Write(first));
  (*small)->Fill();
  // Longer than what is left in the file's last block: part of it goes in.
  const std::string lost = "time=\"2026-12-16T17:24:08Z\" msg=" + std::string(8000, 'x') + "\n";
  auto full = file.Write(lost);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "write " + path + ": no space left on device");
  (*small)->Free();
  // The same open file goes on: after the failure its size was read back from disk, and this
  // append must land right behind the first line.
  ASSERT_TRUE(file.Write(next));
  ASSERT_TRUE(file.Close());
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // No byte of the lost line may remain, neither between the two lines nor at the end.
  EXPECT_EQ(content, first + next);
}

}  // namespace
}  // namespace runner::logging
