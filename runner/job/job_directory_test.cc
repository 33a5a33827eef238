#include "runner/job/job_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "testsupport/file_mode.h"
#include "testsupport/temp_dir.h"

namespace runner::job {
namespace {

namespace fs = std::filesystem;

TEST(JobDirectory, MadeForTheJobAloneOrNotAtAll) {
  struct Case {
    std::string name;
    std::string id;
    std::function<void(const testsupport::TempDir& dir)> before;
    std::string error;  // empty: made; "<dir>" stands for the working directory
    bool exists = false;
  };
  const Case cases[] = {
      {"a fresh job, the working directory and its parent made too", "job-1", {}, ""},
      {"a directory of a killed run", "job-1",
       [](auto& dir) { dir.Write("work/job-1/tollmarsh/output", "left"); },
       "job directory <dir>/job-1 already exists", true},
      {"a file", "job-1", [](auto& dir) { dir.Write("work/job-1", "left"); },
       "job directory <dir>/job-1 already exists", true},
      {"a link", "job-1",
       [](auto& dir) {
         dir.Write("elsewhere/keep", "x");
         fs::create_directories(dir.path() / "work");
         fs::create_symlink(dir.path() / "elsewhere", dir.path() / "work/job-1");
       },
       "job directory <dir>/job-1 already exists", true},
      {"an id that climbs out", "../job-1", {}, "invalid job id \"../job-1\""},
      {"the runner's own entry", "config.yaml",
       [](auto& dir) { dir.Write("work/config.yaml", "server: x\n"); },
       "invalid job id \"config.yaml\""},
      {"a working directory that cannot be made", "job-1", [](auto& dir) { dir.Write("work", ""); },
       "mkdir <dir>: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    if (c.before) c.before(dir);
    const std::string work = dir.str() + "/work";
    const bool was_there = fs::exists(work);

    auto made = JobDirectory::Create(work, c.id);

    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().Message();
      EXPECT_EQ(made->path(), work + "/" + c.id);
      EXPECT_EQ(made->OutputFile(), work + "/" + c.id + "/tollmarsh/output");
      EXPECT_EQ(testsupport::FileMode(work), 0750u);
      EXPECT_EQ(testsupport::FileMode(made->path()), 0750u);
      EXPECT_TRUE(fs::is_empty(made->path()));
      continue;
    }
    ASSERT_FALSE(made);
    std::string want = c.error;
    if (auto at = want.find("<dir>"); at != std::string::npos) want.replace(at, 5, work);
    EXPECT_EQ(made.error().Message(), want);
    EXPECT_EQ(made.error().Is(ErrJobDirectoryExists()), c.exists);
    if (!was_there) {
      EXPECT_FALSE(fs::exists(work)) << "made before the id was checked";
    }
  }
}

TEST(JobDirectory, RemovedWholeWithoutFollowingLinksAndOnlyItself) {
  testsupport::TempDir dir;
  testsupport::TempDir outside;
  outside.Write("keep", "x");
  dir.Write("config.yaml", "server: x\n");
  auto made = JobDirectory::Create(dir.str(), "job-1");
  ASSERT_TRUE(made) << made.error().Message();
  dir.Write("job-1/a/b/f", "x");
  fs::create_symlink(outside.path(), dir.path() / "job-1/out");

  auto emptied = made->RemoveEmpty();
  ASSERT_FALSE(emptied) << "removed while it still held files";
  EXPECT_EQ(emptied.error().Message(), "remove " + made->path() + ": directory not empty");

  ASSERT_TRUE(made->Remove());
  EXPECT_FALSE(fs::exists(made->path()));
  EXPECT_EQ(outside.Read("keep"), "x");
  EXPECT_EQ(dir.Read("config.yaml"), "server: x\n");
  EXPECT_TRUE(made->Remove()) << "gone already";
  EXPECT_TRUE(made->RemoveEmpty()) << "gone already";

  // A killed runner's record names the directory again; an id that would
  // name another entry is refused.
  dir.Write("job-2/f", "x");
  auto recorded = JobDirectory::Recorded(dir.str(), "job-2");
  ASSERT_TRUE(recorded);
  ASSERT_TRUE(recorded->Remove());
  EXPECT_FALSE(fs::exists(dir.path() / "job-2"));
  auto refused = JobDirectory::Recorded(dir.str(), "..");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid job id \"..\"");
  EXPECT_TRUE(fs::exists(dir.path() / "config.yaml"));
}

TEST(JobDirectory, OutputFileReadBack) {
  struct Case {
    std::string name;
    std::function<void(const std::string& output_file)> make;
    std::string error;  // "<file>" stands for the output file's path
    std::optional<std::string> output;
  };
  const Case cases[] = {
      {"none", [](const std::string&) {}, "", std::nullopt},
      {"empty", [](const std::string& f) { std::ofstream(f).flush(); }, "", std::string()},
      {"a line", [](const std::string& f) { std::ofstream(f) << "line\n"; }, "",
       std::string("line\n")},
      {"a directory in its place", [](const std::string& f) { fs::create_directories(f); },
       "output path <file> is not a regular file", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto made = JobDirectory::Create(dir.str(), "job-1");
    ASSERT_TRUE(made) << made.error().Message();
    fs::create_directories(made->path() + "/tollmarsh");
    c.make(made->OutputFile());
    auto read = made->ReadOutput();
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_EQ(*read, c.output);
    } else {
      ASSERT_FALSE(read);
      std::string want = c.error;
      want.replace(want.find("<file>"), 6, made->OutputFile());
      EXPECT_EQ(read.error().Message(), want);
    }
  }
}

}  // namespace
}  // namespace runner::job
