/*
 * Exercises JobDirectory on real temporary directories: making or refusing a job's directory,
 * removing it, and creating, checking and reading its output file. Table cases get a fresh
 * temporary directory each, plant what they need on disk, call the method and compare the full
 * error text. Expected texts carry placeholders such as "<dir>", since the real path is known only
 * at run time; they are filled in before the comparison. What is left on disk is checked as well,
 * so a call that fails with the right message but touched something it should not still fails the
 * test.
 */
#include "runner/job/job_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    // Runs before Create and sets up the disk. Where it is empty, nothing exists at "<temp>/work",
    // so Create has to make that directory too.
    std::function<void(const testsupport::TempDir& dir)> before;
    std::string error;  // empty: made; "<dir>" stands for the working directory
    // Compared for each refused case, not just where it is true: an invalid id or a failed mkdir
    // must not match ErrJobDirectoryExists.
    bool exists = false;
  };
  const Case cases[] = {
      {"a fresh job, the working directory and its parent made too", "job-1", {}, ""},
      {"a fresh job in a working directory that is there", "job-1",
       [](auto& dir) { ASSERT_EQ(::mkdir((dir.path() / "work").c_str(), 0750), 0); }, ""},
      {"a directory of a killed run", "job-1",
       [](auto& dir) { dir.Write("work/job-1/tollmarsh/output", "left"); },
       "job directory <dir>/job-1 already exists", true},
      {"a file", "job-1", [](auto& dir) { dir.Write("work/job-1", "left"); },
       "job directory <dir>/job-1 already exists", true},
      {"a link", "job-1",
       [](auto& dir) {
         // The link leads to a real directory with a file in it, so following it would find a
         // directory that looks usable. The link itself has to count as the existing entry.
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
    // Calling an empty std::function throws std::bad_function_call, hence the test for cases that
    // have nothing to prepare.
    if (c.before) c.before(dir);
    const std::string work = dir.str() + "/work";
    // Taken after the case's preparation and before Create, to tell a working directory planted by
    // the case from one that Create made. For "../job-1" it is false, so the directory must still
    // be missing after the refusal.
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
    // The invalid id messages hold no path, and replace at npos would throw, so the result of find
    // is tested first. The 5 is the length of "<dir>".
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
  // A file outside the job's directory, reachable from inside through the link `out` planted
  // below. Remove has to delete the link and leave this file.
  outside.Write("keep", "x");
  dir.Write("config.yaml", "server: x\n");
  auto made = JobDirectory::Create(dir.str(), "job-1");
  ASSERT_TRUE(made) << made.error().Message();
  dir.Write("job-1/a/b/f", "x");
  fs::create_symlink(outside.path(), dir.path() / "job-1/out");

  // Tried while the directory is full: the refusal must leave the tree in place, so that Remove
  // has something to take down next.
  auto emptied = made->RemoveEmpty();
  ASSERT_FALSE(emptied) << "removed while it still held files";
  EXPECT_EQ(emptied.error().Message(), "remove " + made->path() + ": directory not empty");

  ASSERT_TRUE(made->Remove());
  EXPECT_FALSE(fs::exists(made->path()));
  EXPECT_EQ(outside.Read("keep"), "x");
  // The sibling entry in the working directory shows that the removal stayed within job-1.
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
  // ".." would name the parent of the working directory. The refusal comes from Recorded itself,
  // so there is no JobDirectory on which Remove could be called.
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
    // Made by hand rather than with CreateOutputFile, which would also create the file and spoil
    // the "none" case. The parent has to be there because std::ofstream makes no directories.
    fs::create_directories(made->path() + "/tollmarsh");
    c.make(made->OutputFile());
    auto read = made->ReadOutput();
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().Message();
      // Comparing the optionals keeps two outcomes apart: no file gives nullopt, a file of zero
      // bytes gives an empty string.
      EXPECT_EQ(*read, c.output);
    } else {
      ASSERT_FALSE(read);
      std::string want = c.error;
      want.replace(want.find("<file>"), 6, made->OutputFile());
      EXPECT_EQ(read.error().Message(), want);
    }
  }
}

TEST(JobDirectory, OutputFileCreatedEmptyAndPrivate) {
  testsupport::TempDir dir;
  auto job = JobDirectory::Create(dir.str(), "job-1");
  ASSERT_TRUE(job) << job.error().Message();
  ::mode_t old = ::umask(022);
  // Runs under umask 022, which clears no bit of 0750 or 0600, so the modes checked below do not
  // depend on the environment. The mask belongs to the whole process and is put back right after
  // the call.
  auto fresh = job->CreateOutputFile();
  ::umask(old);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(*fresh, job->OutputFile());
  EXPECT_EQ(testsupport::FileMode(job->path() + "/tollmarsh"), 0750u);
  EXPECT_EQ(testsupport::FileMode(*fresh), 0600u);
  EXPECT_EQ(fs::file_size(*fresh), 0u);

  // An existing file is emptied.
  dir.Write("job-1/tollmarsh/output", "old");
  ASSERT_TRUE(job->CreateOutputFile());
  EXPECT_EQ(fs::file_size(*fresh), 0u);
  EXPECT_TRUE(job->CheckOutputFile());
}

TEST(JobDirectory, OutputFileNeverReachedThroughALink) {
  struct Case {
    std::string name;
    // Called with the job's directory and the outside directory, after Create has made the former
    // and before the output file is asked for.
    std::function<void(const fs::path& job, const fs::path& outside)> plant;
    std::string create_error;  // with <dir> for the job work directory
    std::string check_error;
  };
  const Case cases[] = {
      {"output is a link",
       [](const fs::path& job, const fs::path& outside) {
         fs::create_directory(job / "tollmarsh");
         fs::create_symlink(outside / "secret", job / "tollmarsh/output");
       },
       "failed to create output file <dir>/tollmarsh/output: open <dir>/tollmarsh/output: too "
       "many levels of symbolic links",
       "output file <dir>/tollmarsh/output is a symlink"},
      {"directory is a link",
       [](const fs::path& job, const fs::path& outside) {
         // Here the link sits one level higher: opening "tollmarsh/output" would create a file in
         // the outside directory, although the last path element is no link.
         fs::create_directory_symlink(outside, job / "tollmarsh");
       },
       "failed to create tollmarsh dir <dir>/tollmarsh: <dir>/tollmarsh is a symbolic link or "
       "not a directory",
       "output directory <dir>/tollmarsh is a symbolic link or not a directory"},
      {"output is a directory",
       [](const fs::path& job, const fs::path&) {
         fs::create_directories(job / "tollmarsh/output");
       },
       "failed to create output file <dir>/tollmarsh/output: open <dir>/tollmarsh/output: is a "
       "directory",
       "output path <dir>/tollmarsh/output is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir outside;
    outside.Write("secret", "host secret");
    testsupport::TempDir dir;
    auto job = JobDirectory::Create(dir.str(), "job-1");
    ASSERT_TRUE(job) << job.error().Message();
    c.plant(job->path(), outside.path());
    // Replaces until no "<dir>" is left, because a create error names the path more than once.
    auto replace = [&](std::string text) {
      for (size_t at; (at = text.find("<dir>")) != std::string::npos;)
        text.replace(at, 5, job->path());
      return text;
    };
    auto created = job->CreateOutputFile();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().Message(), replace(c.create_error));
    // Called although the creation failed, as the planted entry is still in place: each method has
    // to refuse it by itself.
    auto checked = job->CheckOutputFile();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().Message(), replace(c.check_error));
    // Creating an output file empties an existing one, so unchanged contents show that nothing was
    // opened for writing through the link.
    EXPECT_EQ(outside.Read("secret"), "host secret");
  }
}

}  // namespace
}  // namespace runner::job
