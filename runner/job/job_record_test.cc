#include "runner/job/job_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "runner/workdir/workdir.h"
#include "testsupport/file_mode.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace runner::job {
namespace {

namespace fs = std::filesystem;

TEST(JobRecord, WrittenRoundTripsAndGoesAtTheEnd) {
  testsupport::TempDir dir;
  JobRecorder recorder(dir.str());
  // Texts that a YAML reader would otherwise take for other values.
  recorder.Begin("123", kNativeMode);
  recorder.WorkDirCreated();
  const std::string job_record = dir.Read(std::string(workdir::kJobRecordFileName));
  recorder.StepProcessStarted(4242, 987654321012ull);
  // The step's process has a record of its own; the job's stays as it was.
  EXPECT_EQ(dir.Read(std::string(workdir::kJobRecordFileName)), job_record);
  EXPECT_EQ(testsupport::FileMode(dir.path() / workdir::kJobRecordFileName), 0600u);
  EXPECT_EQ(testsupport::FileMode(dir.path() / workdir::kStepRecordFileName), 0600u);
  auto read = ReadJobRecord(dir.str());
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, (JobRecord{.job_id = "123",
                               .mode = "native",
                               .work_dir_created = true,
                               .process_group = 4242,
                               .process_start_time = 987654321012ull}));
  recorder.End();
  EXPECT_FALSE(fs::exists(dir.path() / workdir::kJobRecordFileName));
  EXPECT_FALSE(fs::exists(dir.path() / workdir::kStepRecordFileName));
  auto none = ReadJobRecord(dir.str());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(RemoveJobRecord(dir.str()));

  // The cgroup of a job's processes, in the first write.
  const std::string cgroup = "/sys/fs/cgroup/a b: #c/varn-job-job-2-x1";
  recorder.BeginWithWorkDir("job-2", kNativeMode, cgroup);
  auto with_cgroup = ReadJobRecord(dir.str());
  ASSERT_TRUE(with_cgroup) << with_cgroup.error().Message();
  ASSERT_TRUE(*with_cgroup);
  EXPECT_EQ(
      **with_cgroup,
      (JobRecord{.job_id = "job-2", .mode = "native", .work_dir_created = true, .cgroup = cgroup}));
  recorder.End();
}

TEST(JobRecord, WhatIsNotARecordOfThisUsersIsRefused) {
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  const fs::path path = dir.path() / workdir::kJobRecordFileName;
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string error_start;
  } cases[] = {
      {"garbled", [&] { dir.Write(std::string(workdir::kJobRecordFileName), "job_id: [\n"); },
       "failed to parse job record " + path.string() + ": "},
      {"without a job id",
       [&] { dir.Write(std::string(workdir::kJobRecordFileName), "mode: native\n"); },
       "failed to parse job record " + path.string() + ": no job_id"},
      {"a symbolic link",
       [&] {
         elsewhere.Write("record", "job_id: victim\nmode: native\nwork_dir_created: true\n");
         fs::create_symlink(elsewhere.path() / "record", path);
       },
       "failed to read job record: refusing " + path.string() + ": it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    c.plant();
    auto read = ReadJobRecord(dir.str());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message().substr(0, c.error_start.size()), c.error_start)
        << read.error().Message();
  }
}

// A power loss can leave the unflushed step record empty or torn, or keep
// an earlier job's: the job's record is read without it, and the job is
// cleaned up all the same.
TEST(JobRecord, AStepRecordThatDoesNotReadWholeIsLeftOut) {
  struct Case {
    std::string name;
    std::string step_record;
    bool logged;
  } cases[] = {
      {"empty", "", true},
      {"torn", "job_id: \"job-1\"\nprocess_group: 42\nprocess_start_time: [", true},
      {"no process", "job_id: \"job-1\"\nprocess_group: 0\n", true},
      {"another job's", "job_id: \"job-0\"\nprocess_group: 42\nprocess_start_time: 7\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::LogCapture logs;
    ASSERT_TRUE(WriteJobRecord(
        dir.str(),
        JobRecord{.job_id = "job-1", .mode = std::string(kNativeMode), .work_dir_created = true}));
    dir.Write(std::string(workdir::kStepRecordFileName), c.step_record);
    auto read = ReadJobRecord(dir.str());
    ASSERT_TRUE(read) << read.error().Message();
    ASSERT_TRUE(*read);
    EXPECT_EQ(**read, (JobRecord{.job_id = "job-1", .mode = "native", .work_dir_created = true}));
    EXPECT_EQ(logs.Count("Ignoring the step record "), c.logged ? 1 : 0) << logs.Text();
    EXPECT_TRUE(RemoveJobRecord(dir.str()));
    EXPECT_FALSE(fs::exists(dir.path() / workdir::kStepRecordFileName));
  }
}

TEST(JobRecord, AFailedWriteIsOnlyLogged) {
  testsupport::TempDir dir;
  testsupport::LogCapture logs;
  JobRecorder recorder((dir.path() / "missing").string());
  recorder.Begin("job-1", kContainerMode);
  recorder.End();
  EXPECT_EQ(logs.Count("Failed to record job job-1: failed to write job record: "), 1)
      << logs.Text();
}

// A job whose clean-up did not finish stays recorded beside the next job's
// record, through however many later attempts, until one finishes it.
TEST(JobRecord, ALeftJobOutlivesTheNextJobsRecordUntilItIsFinished) {
  testsupport::TempDir dir;
  testsupport::LogCapture logs;
  JobRecorder first(dir.str());
  first.Begin("job-1", kContainerMode);
  first.WorkDirCreated();
  first.Leave({.job_id = "job-1", .mode = "container"});
  EXPECT_EQ(testsupport::FileMode(dir.path() / workdir::kLeftoverJobsFileName), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / workdir::kJobRecordFileName));

  JobRecorder second(dir.str());
  second.BeginWithWorkDir("job-2", kNativeMode);
  auto running = ReadJobRecord(dir.str());
  ASSERT_TRUE(running && *running);
  EXPECT_EQ((*running)->job_id, "job-2");
  // job-1 again, whose directory is left this time but not its engine's part.
  ASSERT_TRUE(AddLeftoverJob(dir.str(), {.job_id = "job-1",
                                         .mode = "container",
                                         .work_dir_created = true,
                                         .engine_objects_removed = true}));
  ASSERT_TRUE(AddLeftoverJob(dir.str(), {.job_id = "job-0", .mode = "native"}));
  auto left = ReadLeftoverJobs(dir.str());
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(*left, (std::vector<JobRecord>{
                       {.job_id = "job-1", .mode = "container", .work_dir_created = true},
                       {.job_id = "job-0", .mode = "native"}}));

  // Only the container job is handed over; it fails once, then finishes.
  std::vector<std::string> handed;
  auto attempt = [&](core::Status outcome) {
    FinishLeftoverJobs(dir.str(), kContainerMode, [&](JobRecord& job) {
      handed.push_back(job.job_id);
      job.work_dir_created = false;
      return outcome;
    });
  };
  attempt(core::Fail("engine down"));
  EXPECT_EQ(logs.Count("Cleanup failed for job job-1: engine down"), 1) << logs.Text();
  left = ReadLeftoverJobs(dir.str());
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::vector<JobRecord>{{.job_id = "job-1", .mode = "container"},
                                           {.job_id = "job-0", .mode = "native"}}));
  attempt(core::Ok());
  EXPECT_EQ(handed, (std::vector<std::string>{"job-1", "job-1"}));
  EXPECT_EQ(logs.Count("Finished cleaning up after job job-1 (container)"), 1) << logs.Text();
  left = ReadLeftoverJobs(dir.str());
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::vector<JobRecord>{{.job_id = "job-0", .mode = "native"}}));
  FinishLeftoverJobs(dir.str(), "", [](JobRecord&) { return core::Ok(); });
  EXPECT_FALSE(fs::exists(dir.path() / workdir::kLeftoverJobsFileName));
  second.End();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace runner::job
