#include "runner/job/job_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sync.h"
#include "runner/workdir/workdir.h"
#include "testsupport/file_mode.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace runner::job {
namespace {

namespace fs = std::filesystem;

// What ReadJobRecord finds in `dir`; an error fails the test and finds nothing.
std::optional<JobRecord> RecordIn(const testsupport::TempDir& dir) {
  auto read = ReadJobRecord(dir.str());
  if (!read) {
    ADD_FAILURE() << read.error().Message();
    return std::nullopt;
  }
  return *read;
}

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
  EXPECT_EQ(RecordIn(dir), (JobRecord{.job_id = "123",
                                      .mode = "native",
                                      .work_dir_created = true,
                                      .process_group = 4242,
                                      .process_start_time = 987654321012ull}));
  recorder.End();
  // Both files stay for the next job, the step's emptied.
  EXPECT_EQ(fs::file_size(dir.path() / workdir::kStepRecordFileName), 0u);
  EXPECT_EQ(RecordIn(dir), std::nullopt);
  EXPECT_TRUE(RemoveJobRecord(dir.str()));

  // The cgroup of a job's processes, in the first write.
  const std::string cgroup = "/sys/fs/cgroup/a b: #c/varn-job-job-2-x1";
  recorder.BeginWithWorkDir("job-2", kNativeMode, cgroup);
  recorder.AwaitRecorded();
  EXPECT_EQ(
      RecordIn(dir),
      (JobRecord{.job_id = "job-2", .mode = "native", .work_dir_created = true, .cgroup = cgroup}));
  recorder.End();
}

// Plain records are written without the emitter, in its very bytes; any
// other goes through it.
TEST(JobRecord, TheTextIsTheEmittersWhicheverWayItIsWritten) {
  std::vector<JobRecord> records = {
      {.job_id = "job-1", .mode = std::string(kNativeMode)},
      {.job_id = "job-1",
       .mode = std::string(kNativeMode),
       .work_dir_created = true,
       .process_group = 4242,
       .process_start_time = UINT64_MAX,
       .cgroup = "/sys/fs/cgroup/unified/varn-job-job-1-a1b2c3d4"},
      {.job_id = "j_2.x", .mode = std::string(kContainerMode), .engine_objects_removed = true},
      {.job_id = "j", .mode = "native", .process_group = -5, .process_start_time = 9},
      {.job_id = "", .mode = ""},
      {.job_id = "j", .mode = "Native mode"},
      {.job_id = "j", .mode = "yes"},
      {.job_id = "j", .mode = "true"},
      {.job_id = "j\u00e9", .mode = "native", .cgroup = "/a b/\"c\"\\\t"},
  };
  for (int c = 1; c < 128; ++c) {
    records.push_back({.job_id = "j" + std::string(1, static_cast<char>(c)),
                       .mode = "native",
                       .cgroup = "/c" + std::string(1, static_cast<char>(c)) + "g"});
  }
  for (const JobRecord& record : records) {
    SCOPED_TRACE(record.job_id + " " + record.mode + " " + record.cgroup);
    EXPECT_EQ(RecordTextForTest(record, false), RecordTextForTest(record, true));
    EXPECT_EQ(StepRecordTextForTest(record.job_id, record.process_group, record.process_start_time,
                                    false),
              StepRecordTextForTest(record.job_id, record.process_group, record.process_start_time,
                                    true));
  }
}

TEST(JobRecord, WhatIsNotARecordOfThisUsersIsRefused) {
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  const fs::path path = dir.path() / workdir::kJobRecordFileName;
  const fs::path old = dir.path() / workdir::kOldJobRecordFileName;
  // What a symbolic link points at: a record that would read as a job.
  elsewhere.Write("record", "job_id: victim\nmode: native\nwork_dir_created: true\n");
  struct Case {
    std::string name;
    fs::path file;                       // the current record or an earlier release's
    std::optional<std::string> content;  // none: a symbolic link to the record elsewhere
    std::string error_start;
  } cases[] = {
      {"torn in both slots", path, std::string(16 * 1024, 'x'),
       "failed to read job record: read " + path.string() + ": no slot reads whole"},
      {"a symbolic link", path, std::nullopt,
       "failed to read job record: refusing " + path.string() + ": it is a symbolic link"},
      {"an earlier release's, garbled", old, "job_id: [\n",
       "failed to parse job record " + old.string() + ": "},
      {"an earlier release's, without a job id", old, "mode: native\n",
       "failed to parse job record " + old.string() + ": no job_id"},
      {"an earlier release's, a symbolic link", old, std::nullopt,
       "failed to read job record: refusing " + old.string() + ": it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    fs::remove(old);
    if (c.content) {
      dir.Write(c.file.filename().string(), *c.content);
    } else {
      fs::create_symlink(elsewhere.path() / "record", c.file);
    }
    auto read = ReadJobRecord(dir.str());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message().substr(0, c.error_start.size()), c.error_start)
        << read.error().Message();
  }
}

// A record left by an earlier release, with its step's, is read when the
// current record holds no job, and removed with it.
TEST(JobRecord, AnEarlierReleasesRecordIsRead) {
  testsupport::TempDir dir;
  JobRecorder recorder(dir.str());
  recorder.Begin("job-0", kNativeMode);
  recorder.End();
  dir.Write(std::string(workdir::kOldJobRecordFileName),
            "job_id: \"job-1\"\nmode: container\nwork_dir_created: true\n");
  dir.Write(std::string(workdir::kOldStepRecordFileName),
            "job_id: \"job-1\"\nprocess_group: 42\nprocess_start_time: 7\n");
  EXPECT_EQ(RecordIn(dir), (JobRecord{.job_id = "job-1",
                                      .mode = "container",
                                      .work_dir_created = true,
                                      .process_group = 42,
                                      .process_start_time = 7}));
  ASSERT_TRUE(RemoveJobRecord(dir.str()));
  EXPECT_FALSE(fs::exists(dir.path() / workdir::kOldJobRecordFileName));
  EXPECT_FALSE(fs::exists(dir.path() / workdir::kOldStepRecordFileName));
  EXPECT_EQ(RecordIn(dir), std::nullopt);
}

// A power loss can leave the unflushed step record empty or torn, or keep
// an earlier job's: the job's record is read without it, and the job is
// cleaned up all the same.
TEST(JobRecord, AStepRecordThatDoesNotReadWholeIsLeftOut) {
  struct Case {
    std::string name;
    bool earlier_release;
    std::function<void(const testsupport::TempDir&)> plant;
    bool logged;
  } cases[] = {
      {"emptied at the last job's end", false,
       [](const testsupport::TempDir& dir) {
         ASSERT_TRUE(WriteStepRecordForTest(dir.str(), "job-1", 42, 7));
         fs::resize_file(dir.path() / workdir::kStepRecordFileName, 0);
       },
       false},
      {"torn", false,
       [](const testsupport::TempDir& dir) {
         dir.Write(std::string(workdir::kStepRecordFileName), std::string(100, 'x'));
       },
       true},
      {"no process", false,
       [](const testsupport::TempDir& dir) {
         ASSERT_TRUE(WriteStepRecordForTest(dir.str(), "job-1", 0, 0));
       },
       true},
      {"another job's", false,
       [](const testsupport::TempDir& dir) {
         ASSERT_TRUE(WriteStepRecordForTest(dir.str(), "job-0", 42, 7));
       },
       false},
  };
  struct OldCase {
    std::string name;
    std::string step_record;
    bool logged;
  } old_cases[] = {
      {"empty", "", true},
      {"torn", "job_id: \"job-1\"\nprocess_group: 42\nprocess_start_time: [", true},
      {"no process", "job_id: \"job-1\"\nprocess_group: 0\n", true},
      {"another job's", "job_id: \"job-0\"\nprocess_group: 42\nprocess_start_time: 7\n", false},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const OldCase& c : old_cases) {
    all.push_back({"an earlier release's, " + c.name, true,
                   [c](const testsupport::TempDir& dir) {
                     dir.Write(std::string(workdir::kOldJobRecordFileName),
                               "job_id: \"job-1\"\nmode: native\nwork_dir_created: true\n");
                     dir.Write(std::string(workdir::kOldStepRecordFileName), c.step_record);
                   },
                   c.logged});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::LogCapture logs;
    if (!c.earlier_release) {
      ASSERT_TRUE(WriteJobRecordForTest(dir.str(), JobRecord{.job_id = "job-1",
                                                             .mode = std::string(kNativeMode),
                                                             .work_dir_created = true}));
    }
    c.plant(dir);
    EXPECT_EQ(RecordIn(dir),
              (JobRecord{.job_id = "job-1", .mode = "native", .work_dir_created = true}));
    // A step record a fault spoiled is reported; one the runner left so is not.
    EXPECT_EQ(logs.Count("level=warning"), c.logged ? 1 : 0) << logs.Text();
    EXPECT_TRUE(RemoveJobRecord(dir.str()));
    EXPECT_EQ(RecordIn(dir), std::nullopt);
  }
}

// The record files outlive a job: the next job's recorder writes over
// them, its flush in the background on the thread the first job started,
// and takes them up as it finds them.
TEST(JobRecord, TheNextJobWritesOnTheFilesAndFlushingThreadOfTheFirst) {
  testsupport::TempDir dir;
  std::promise<void> open_gate;
  std::shared_future<void> gate = open_gate.get_future().share();
  std::atomic<bool> held{false};
  auto files = std::make_shared<JobRecordFiles>(dir.str(), [&](int) -> core::Status {
    if (held.load()) {
      EXPECT_EQ(gate.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    return core::Ok();
  });
  {
    JobRecorder first(files);
    first.BeginWithWorkDir("job-1", kNativeMode);
    first.AwaitRecorded();
    first.StepProcessStarted(11, 12);
    first.End();
  }
  EXPECT_EQ(RecordIn(dir), std::nullopt);
  // Meanwhile another wrote the job's record, and the step's was torn.
  ASSERT_TRUE(WriteJobRecordForTest(dir.str(), {.job_id = "planted", .mode = "native"}));
  {
    std::ofstream out(dir.path() / workdir::kStepRecordFileName,
                      std::ios::binary | std::ios::trunc);
    out << "torn";
  }
  {
    JobRecorder second(files);
    held = true;
    core::FailThreadStartsForTest no_threads;
    second.BeginWithWorkDir("job-2", kNativeMode);
    // Written, its flush held on the kept thread.
    EXPECT_EQ(RecordIn(dir),
              (JobRecord{.job_id = "job-2", .mode = "native", .work_dir_created = true}));
    open_gate.set_value();
    second.AwaitRecorded();
    second.StepProcessStarted(21, 22);
    EXPECT_EQ(RecordIn(dir), (JobRecord{.job_id = "job-2",
                                        .mode = "native",
                                        .work_dir_created = true,
                                        .process_group = 21,
                                        .process_start_time = 22}));
    second.End();
  }
  EXPECT_EQ(RecordIn(dir), std::nullopt);
}

TEST(JobRecord, AFailedWriteIsOnlyLogged) {
  testsupport::TempDir dir;
  testsupport::LogCapture logs;
  JobRecorder recorder((dir.path() / "missing").string());
  recorder.Begin("job-1", kContainerMode);
  recorder.End();
  // Reported once, and nothing made where the record would have gone.
  EXPECT_EQ(logs.Count("level=warning"), 1) << logs.Text();
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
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
  auto gone = ReadJobRecord(dir.str());
  ASSERT_TRUE(gone && !*gone);

  JobRecorder second(dir.str());
  second.BeginWithWorkDir("job-2", kNativeMode);
  second.AwaitRecorded();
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
  left = ReadLeftoverJobs(dir.str());
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::vector<JobRecord>{{.job_id = "job-0", .mode = "native"}}));
  FinishLeftoverJobs(dir.str(), "", [](JobRecord&) { return core::Ok(); });
  EXPECT_FALSE(fs::exists(dir.path() / workdir::kLeftoverJobsFileName));
  second.End();
  // The job's record stays, holding no job, for the next one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  auto none = ReadJobRecord(dir.str());
  ASSERT_TRUE(none && !*none);
}

// Only this run's clean-ups write the leftover jobs, so a job's start
// looks for them only when the run does not know there are none of its
// mode: a job planted behind the run's back after it knows is not found,
// which shows the file was not read.
TEST(JobRecord, AJobsStartLooksForLeftoverJobsOnlyWhenTheRunMayHaveLeftSome) {
  using Files = std::shared_ptr<JobRecordFiles>;
  auto finish_all = [](JobRecord&) { return core::Ok(); };
  auto plant = [](const Files& files) {
    ASSERT_TRUE(AddLeftoverJob(files->working_dir(), {.job_id = "planted", .mode = "native"}));
  };
  auto leave = [](const Files& files, const std::string& mode) {
    JobRecorder recorder(files);
    recorder.Begin("left", mode);
    recorder.Leave({.job_id = "left", .mode = mode});
  };
  auto leftovers = [](const Files& files) {
    return fs::path(files->working_dir()) / workdir::kLeftoverJobsFileName;
  };
  struct Case {
    std::string name;
    std::function<void(const Files&)> before;
    std::vector<std::string> handed;
  } cases[] = {
      {"at the run's start", plant, {"planted"}},
      {"after a look that found none",
       [&](const Files& files) {
         JobRecorder(files).FinishLeftoverJobs(kNativeMode, finish_all);
         plant(files);
       },
       {}},
      {"after all were finished",
       [&](const Files& files) {
         leave(files, "native");
         JobRecorder(files).FinishLeftoverJobs(kNativeMode, finish_all);
         plant(files);
       },
       {}},
      {"after a clean-up that left one",
       [&](const Files& files) { leave(files, "native"); },
       {"left"}},
      {"after a clean-up that left one of another mode",
       [&](const Files& files) {
         leave(files, "container");
         plant(files);
       },
       {}},
      {"after a clean-up whose leftover could not be written",
       [&](const Files& files) {
         fs::create_directory(leftovers(files));
         leave(files, "native");
         fs::remove(leftovers(files));
         plant(files);
       },
       {"planted"}},
      {"after a look that could not read them",
       [&](const Files& files) {
         fs::create_directory(leftovers(files));
         JobRecorder(files).FinishLeftoverJobs(kNativeMode, finish_all);
         fs::remove(leftovers(files));
         plant(files);
       },
       {"planted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::LogCapture logs;
    auto files = std::make_shared<JobRecordFiles>(dir.str());
    c.before(files);
    std::vector<std::string> handed;
    JobRecorder(files).FinishLeftoverJobs(kNativeMode, [&](JobRecord& job) {
      handed.push_back(job.job_id);
      return core::Ok();
    });
    EXPECT_EQ(handed, c.handed);
  }
}

}  // namespace
}  // namespace runner::job
