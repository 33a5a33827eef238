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
  recorder.StepProcessStarted(4242, 987654321012ull);
  EXPECT_EQ(testsupport::FileMode(dir.path() / workdir::kJobRecordFileName), 0600u);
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
  auto none = ReadJobRecord(dir.str());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(RemoveJobRecord(dir.str()));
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

TEST(JobRecord, AFailedWriteIsOnlyLogged) {
  testsupport::TempDir dir;
  testsupport::LogCapture logs;
  JobRecorder recorder((dir.path() / "missing").string());
  recorder.Begin("job-1", kContainerMode);
  recorder.End();
  EXPECT_EQ(logs.Count("Failed to record job job-1: failed to write job record: "), 1)
      << logs.Text();
}

}  // namespace
}  // namespace runner::job
