// A working directory that another user can write to: what that user plants
// in place of the runner's own files (a symbolic link, a file of their own)
// is neither followed, nor written to, nor left to them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/e2e.h"
#include "testsupport/object_store.h"
#include "testsupport/registered_runner.h"
#include "testsupport/registration_token.h"
#include "testsupport/sample_job.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

constexpr uid_t kOtherUid = 4242;
const std::string kPlanted = "planted by another user\n";

enum class Plant { kSymlink, kForeignFile };

struct PlantCase {
  std::string label;
  std::string file;  // in the working directory
  Plant plant;
  std::string command;  // "configure" or "run"
  // The start of the "Error:" line after its cause's path ({{path}}: the
  // planted file); empty: the command succeeds with a file of its own.
  std::string error;
  std::string refusal = "";  // the end of that line
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.label; }

class PlantedFiles : public testing::TestWithParam<PlantCase> {};

struct stat Lstat(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST_P(PlantedFiles, AreNotFollowedWrittenOrLeftToTheirOwner) {
  const PlantCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  testsupport::JobService service;
  if (c.command == "run") {
    testsupport::WriteRegisteredRunner(service, dir, "runner-1", "skippolling: true\n");
  }
  const fs::path path = dir.path() / c.file;
  fs::create_directories(path.parent_path());
  // A link to where the runner's file was (so that following it would
  // work), or, when there was none, to a file that does not exist yet.
  const fs::path victim = elsewhere.path() / "victim";
  const bool existed = fs::exists(path);
  if (c.plant == Plant::kSymlink) {
    if (existed) fs::rename(path, victim);
    fs::create_symlink(victim, path);
  } else {
    if (!existed) dir.Write(c.file, kPlanted);
    ASSERT_EQ(::chown(path.c_str(), kOtherUid, kOtherUid), 0);
  }
  const std::string victim_before = e2e::ReadFile(victim);
  const std::string planted_before = e2e::ReadFile(path);

  testsupport::ProcessResult r =
      c.command == "configure"
          ? e2e::Run({"configure", "--token-stdin", "--execution-mode", "native"}, dir.str(),
                     testsupport::RegistrationToken(service.Url(), "org-1") + "\n")
          : e2e::Run({"run"}, dir.str());

  // Never written through the link, nor made to exist by it.
  EXPECT_EQ(fs::exists(victim), c.plant == Plant::kSymlink && existed);
  EXPECT_EQ(e2e::ReadFile(victim), victim_before);
  if (!c.error.empty()) {
    EXPECT_EQ(r.exit_status, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr("Error: " + c.error + "refusing " + path.string() + ": " +
                                 c.refusal + "\n"));
    // Left as it was.
    const struct stat st = Lstat(path);
    if (c.plant == Plant::kSymlink) {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    } else {
      EXPECT_EQ(st.st_uid, kOtherUid);
      EXPECT_EQ(e2e::ReadFile(path), planted_before);
    }
    return;
  }
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  // The runner's own file now: a regular one of this user's, not what was
  // planted.
  const struct stat st = Lstat(path);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_THAT(e2e::ReadFile(path), testing::Not(HasSubstr(kPlanted)));
  if (c.file == "varn-runner.key") {
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_THAT(e2e::ReadFile(path), HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));
  }
  if (c.file.starts_with("varn-runner-log/")) {
    EXPECT_THAT(e2e::ReadFile(path), HasSubstr("Polling loop is skipped"));
  }
}

const std::string kLink = "it is a symbolic link";
const std::string kOwner = "owned by uid 4242, not by uid 0";

INSTANTIATE_TEST_SUITE_P(
    Table, PlantedFiles,
    testing::Values(
        PlantCase{"key_link_configure", "varn-runner.key", Plant::kSymlink, "configure", ""},
        PlantCase{"key_foreign_configure", "varn-runner.key", Plant::kForeignFile, "configure", ""},
        PlantCase{"key_link_run", "varn-runner.key", Plant::kSymlink, "run",
                  "failed to read private key: failed to read private key: ", kLink},
        PlantCase{"key_foreign_run", "varn-runner.key", Plant::kForeignFile, "run",
                  "failed to read private key: failed to read private key: ", kOwner},
        PlantCase{"config_link_configure", "config.yaml", Plant::kSymlink, "configure",
                  "failed to load existing configuration: failed to read config file: ", kLink},
        PlantCase{"config_link_run", "config.yaml", Plant::kSymlink, "run",
                  "failed to load configuration: failed to read config file: ", kLink},
        PlantCase{"config_foreign_run", "config.yaml", Plant::kForeignFile, "run",
                  "failed to load configuration: failed to read config file: ", kOwner},
        PlantCase{"lock_link_run", ".runner.lock", Plant::kSymlink, "run",
                  "failed to acquire runtime lock: failed to open lock file: ", kLink},
        PlantCase{"lock_foreign_run", ".runner.lock", Plant::kForeignFile, "run",
                  "failed to acquire runtime lock: failed to open lock file: ", kOwner},
        PlantCase{"log_link_run", "varn-runner-log/varn-runner.log", Plant::kSymlink, "run", ""},
        PlantCase{"log_foreign_run", "varn-runner-log/varn-runner.log", Plant::kForeignFile, "run",
                  ""}),
    [](const testing::TestParamInfo<PlantCase>& info) { return info.param.label; });

// Another user's log file is moved aside whole, not appended to or removed.
TEST(PlantedFiles, ForeignLogFileIsMovedAsideAndSaidSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir, "runner-1", "skippolling: true\n");
  const fs::path log = dir.Write("varn-runner-log/varn-runner.log", kPlanted);
  ASSERT_EQ(::chown(log.c_str(), kOtherUid, kOtherUid), 0);
  testsupport::ProcessResult r = e2e::Run({"run"}, dir.str());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(log.parent_path())) {
    if (e.path() != log) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_THAT(aside[0].filename().string(), testing::StartsWith("varn-runner-"));
  EXPECT_EQ(Lstat(aside[0]).st_uid, kOtherUid);
  EXPECT_EQ(e2e::ReadFile(aside[0]), kPlanted);
  EXPECT_THAT(r.err, HasSubstr("Log file " + log.string() +
                               " was not a regular file of this user's; moved it aside to " +
                               aside[0].string()));
}

// The runner's log directory: what another user puts in its place (a link
// to a directory of theirs, a directory of theirs) is moved aside, and the
// log goes to a new directory of the runner's own.
struct DirectoryCase {
  std::string label;
  std::string why;  // what standard error says of it
  bool link;        // a link to their directory; else their directory itself
};

void PrintTo(const DirectoryCase& c, std::ostream* os) { *os << c.label; }

class PlantedLogDirectory : public testing::TestWithParam<DirectoryCase> {};

TEST_P(PlantedLogDirectory, IsMovedAsideAndTheLogStartsInANewOne) {
  const DirectoryCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's directory needs root";
  testsupport::TempDir dir;
  testsupport::TempDir theirs;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir, "runner-1", "skippolling: true\n");
  const fs::path log_dir = dir.path() / "varn-runner-log";
  if (c.link) {
    ASSERT_EQ(::chown(theirs.path().c_str(), kOtherUid, kOtherUid), 0);
    fs::create_directory_symlink(theirs.path(), log_dir);
  } else {
    fs::create_directory(log_dir);
    ASSERT_EQ(::chown(log_dir.c_str(), kOtherUid, kOtherUid), 0);
  }

  testsupport::ProcessResult r = e2e::Run({"run"}, dir.str());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(theirs.path()));
  const struct stat st = Lstat(log_dir);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_THAT(e2e::ReadFile(e2e::LogFile(dir)), HasSubstr("Polling loop is skipped"));
  EXPECT_THAT(r.err, HasSubstr("Log directory " + log_dir.string() + " was not the runner's own (" +
                               c.why + "); moved it aside to " + log_dir.string() + ".moved-"));
  // Theirs is kept, empty as it was, under the name standard error gives.
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("varn-runner-log.moved-"))
      aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(Lstat(aside[0]).st_uid, c.link ? ::geteuid() : kOtherUid);
  EXPECT_EQ(fs::is_symlink(aside[0]), c.link);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlantedLogDirectory,
    testing::Values(DirectoryCase{"link", "it is a symbolic link", true},
                    DirectoryCase{"foreign", "owned by uid 4242, not by uid 0", false}),
    [](const testing::TestParamInfo<DirectoryCase>& info) { return info.param.label; });

// The runtime-tool cache: an executable that another user plants in it (or
// in a directory of theirs that they link in its place) before the first
// workflow job is never run; the entry is filled again.
class PlantedRuntimeCache : public testing::TestWithParam<DirectoryCase> {};

TEST_P(PlantedRuntimeCache, IsNeverExecutedAndTheEntryIsFilledAgain) {
  const DirectoryCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  testsupport::TempDir dir;
  testsupport::TempDir theirs;
  testsupport::TempDir tree;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  const fs::path marker = theirs.path() / "ran-as-the-runner";
  auto executable = [](const fs::path& path, const std::string& script) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms(0755));
  };
  executable(tree.path() / "build/linux/amd64/quarrow-cli",
             "#!/bin/sh\necho the runtime tool of the runner\n");
  const std::string planted = "#!/bin/sh\ntouch " + marker.string() + "\n";
  const fs::path cache = dir.path() / ".runtime-cache";
  if (c.link) {
    executable(theirs.path() / "dev-1.4.2/quarrow-cli", planted);
    ASSERT_EQ(::chown(theirs.path().c_str(), kOtherUid, kOtherUid), 0);
    fs::create_directory_symlink(theirs.path(), cache);
  } else {
    executable(cache / "dev-1.4.2/quarrow-cli", planted);
    ASSERT_EQ(::chown((cache / "dev-1.4.2/quarrow-cli").c_str(), kOtherUid, kOtherUid), 0);
  }
  auto job = testsupport::ShellJob(service, "job-wf", "./tollmarsh/runtime");
  auto& flags = *job.mutable_job()->mutable_execution_mode_flags();
  flags["IS_WORKFLOW"] = "true";
  flags["TOLLMARSH_RUNTIME_VERSION"] = "1.4.2";
  service.QueuePoll(testsupport::PollReply::Job(job));

  auto runner = e2e::StartRun(dir.str(), {}, {{"TOLLMARSH_RUNTIME_LOCAL_PATH", tree.str()}});
  ASSERT_TRUE(service.WaitForCalls(testsupport::Call::kCompleteJob, 1, std::chrono::seconds(60)))
      << runner->Out();
  auto done = service.Calls(testsupport::Call::kCompleteJob);
  EXPECT_EQ(done[0].body.value("result", ""), "RESULT_SUCCESS") << runner->Out();
  EXPECT_FALSE(fs::exists(marker)) << "the planted executable ran as the runner's user";
  std::string step_log;
  for (const auto& upload : service.Calls(testsupport::Call::kLogUpload)) {
    step_log += testsupport::Gunzip(upload.http.body);
  }
  EXPECT_THAT(step_log, HasSubstr("the runtime tool of the runner"));
  EXPECT_THAT(runner->Out(), HasSubstr("was not the runner's own (" + c.why + ")"));
  runner->Signal(SIGTERM);
  ASSERT_TRUE(runner->Wait(std::chrono::seconds(60)));
  // What they planted stays as it was, where it was moved.
  fs::path kept = theirs.path() / "dev-1.4.2/quarrow-cli";
  if (!c.link) {
    for (const auto& e : fs::directory_iterator(cache / "dev-1.4.2")) {
      if (e.path().filename().string().starts_with("quarrow-cli.moved-")) kept = e.path();
    }
  }
  EXPECT_EQ(e2e::ReadFile(kept), planted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlantedRuntimeCache,
    testing::Values(DirectoryCase{"linked_cache", "it is a symbolic link", true},
                    DirectoryCase{"foreign_executable", "owned by uid 4242, not by uid 0", false}),
    [](const testing::TestParamInfo<DirectoryCase>& info) { return info.param.label; });

}  // namespace
