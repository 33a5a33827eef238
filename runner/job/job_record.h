// The record of the job a runner is running, kept in its working directory.
//
// A runner that is killed (an out-of-memory kill, a power loss, a service
// manager's hard stop) never runs its job's clean-up: the step's processes
// go on, its directory (or its containers, network and volumes) stays. The
// record says what there is to clean up, so that the next `run` in the
// directory can do it before it takes new work. Its file is made once in
// the working directory and written over in place at each change (two
// slots, record_file.h), a job that has ended being an empty record, and
// read back only as a regular file of this user's. The record an earlier
// release wrote (a file written afresh and renamed into place at each
// change) is read too, when the current one holds no job.
//
// A clean-up that cannot finish (the engine is down or hangs, `run` has no
// engine for a container job, the job's directory holds what the runner may
// not remove) keeps the job's record, saying what is still to remove, among
// the leftover jobs: a file of their own beside the running job's record,
// so that a new job's record never takes their place. The next `run` and
// the next job's start of the same mode finish them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/durable_file.h"
#include "core/error.h"
#include "core/mutex.h"
#include "runner/job/record_file.h"

namespace runner::job {

inline constexpr std::string_view kNativeMode = "native";
inline constexpr std::string_view kContainerMode = "container";

struct JobRecord {
  std::string job_id;
  // The executor that ran it: kNativeMode or kContainerMode.
  std::string mode;
  // The job's work directory below the working directory was made by the
  // runner (and is its to remove).
  bool work_dir_created = false;
  // The running step's process group (the id of the process that leads it)
  // and that process's start time in clock ticks after boot; 0 when none.
  int64_t process_group = 0;
  uint64_t process_start_time = 0;
  // The cgroup that holds every process of the job (its directory), to end
  // them all; empty when the job's processes have none.
  std::string cgroup{};
  // A container job's engine objects are all removed: what is left of it
  // is on the host alone.
  bool engine_objects_removed = false;

  friend bool operator==(const JobRecord&, const JobRecord&) = default;
};

// What a runner ended in the middle of a job leaves, for tests to plant
// (the runner writes its records through JobRecorder). The record is
// written to disk before this returns.
core::Status WriteJobRecordForTest(const std::string& working_dir, const JobRecord& record);
// The running step's process, in a file of its own beside the job's record,
// which it leaves as it is: a power loss ends the process, so its record is
// not flushed, and one that a power loss left empty or torn reads as none.
core::Status WriteStepRecordForTest(const std::string& working_dir, const std::string& job_id,
                                    int64_t process_group, uint64_t start_time);
// A record's text as it is written, and as the YAML emitter writes it (the
// way of a record whose texts are not plain): the same bytes.
std::string RecordTextForTest(const JobRecord& record, bool emitted);
std::string StepRecordTextForTest(const std::string& job_id, int64_t process_group,
                                  uint64_t start_time, bool emitted);
// The job's record with its running step's, when the step's record is the
// same job's and reads whole (otherwise it is logged and left out); nothing
// when there is no job's record.
core::Result<std::optional<JobRecord>> ReadJobRecord(const std::string& working_dir);
// Both records (emptied, for the next job to write over; an earlier
// release's removed); none is no error.
core::Status RemoveJobRecord(const std::string& working_dir);

// The leftover jobs, in the order they were left; none is no error.
core::Result<std::vector<JobRecord>> ReadLeftoverJobs(const std::string& working_dir);
// Adds `job` to the leftover jobs. One of the same id and mode that is
// there already becomes one that keeps what either says is still left.
core::Status AddLeftoverJob(const std::string& working_dir, const JobRecord& job);
// Hands each leftover job of `mode` to `finish`, which removes what it can
// and leaves the record saying what is still left. A job it finishes goes
// (info "Finished cleaning up after job <id> (<mode>)"); one it does not
// stays (warning "Cleanup failed for job <id>: <cause>"). Jobs of other
// modes stay as they are; an empty `mode` takes every job.
void FinishLeftoverJobs(const std::string& working_dir, std::string_view mode,
                        const std::function<core::Status(JobRecord&)>& finish);

// The files of the job's and the step's records in one working directory,
// opened at the first job's first write and kept open for the next jobs
// (the job's with its flushing thread), so that a job pays no file's
// opening nor thread's start. Each job's recorder takes them up afresh
// (JobRecorder), one job's at a time.
class JobRecordFiles {
 public:
  // `flush` makes a write of the job's record last (tests hold or watch it).
  explicit JobRecordFiles(std::string working_dir, RecordFlush flush = SystemRecordFlush())
      : working_dir_(std::move(working_dir)), flush_(std::move(flush)) {}

  const std::string& working_dir() const { return working_dir_; }

 private:
  friend class JobRecorder;
  const std::string working_dir_;
  const RecordFlush flush_;
  core::Mutex mu_;
  std::optional<RecordFile> job_file_ GUARDED_BY(mu_);
  std::optional<RecordFile> step_file_ GUARDED_BY(mu_);
  // The modes of the leftover jobs, as this run last read or wrote their
  // file; unknown (looked for again) at the run's start and after a read
  // or write of it that failed. Only this runner's clean-ups write the
  // file (the run lock keeps one runner to a working directory), so a job
  // of a mode not among them has none to finish.
  std::optional<std::vector<std::string>> leftover_modes_ GUARDED_BY(mu_);
};

// Keeps the record of one job up to date while the job runs, for its
// executor, from the job's task only. A record that cannot be written is
// only logged: the job runs all the same.
class JobRecorder {
 public:
  // On files of its own: `flush` makes a write of the record last (tests
  // hold or watch it).
  explicit JobRecorder(std::string working_dir, RecordFlush flush = SystemRecordFlush())
      : files_(std::make_shared<JobRecordFiles>(std::move(working_dir), std::move(flush))) {}
  // On the files the jobs before it wrote.
  explicit JobRecorder(std::shared_ptr<JobRecordFiles> files) : files_(std::move(files)) {}

  // The job is about to make something; the record is on disk when this
  // returns, as after WorkDirCreated.
  void Begin(std::string job_id, std::string_view mode);
  void WorkDirCreated();
  // The job has made its work directory, the first thing it made (and the
  // cgroup of its processes, when it has one): Begin and WorkDirCreated in
  // one write. A runner killed before that write leaves the directory behind
  // either way, as one killed between the two does. The write's flush to
  // disk runs in the background, while the job reports its first step;
  // AwaitRecorded waits for it.
  void BeginWithWorkDir(std::string job_id, std::string_view mode, std::string cgroup = {});
  // The record is on disk (or its flush failed, which is logged): what a
  // step's process waits for.
  void AwaitRecorded();
  // A step's process has started: its record, without a flush to disk, in
  // a file the job's first step makes (or finds) and each next step writes
  // over.
  void StepProcessStarted(int64_t process_group, uint64_t start_time);
  // The job's clean-up has run: the record goes (both files are emptied,
  // the step's truncated, and stay).
  void End();
  // The job's clean-up has run and not finished: `left`, the record saying
  // what is still to remove, goes to the leftover jobs (should that fail,
  // it stays as the job's record, for the next `run`).
  void Leave(const JobRecord& left);
  // The leftover jobs of `mode`, finished as job::FinishLeftoverJobs does,
  // before this job makes anything. The file is read only when the files'
  // run does not know it to hold none of `mode`.
  void FinishLeftoverJobs(std::string_view mode,
                          const std::function<core::Status(JobRecord&)>& finish);

  const JobRecord& record() const { return record_; }

 private:
  enum class Flush { kNow, kInBackground };
  void Write(Flush flush);
  core::Status Flushed() REQUIRES(files_->mu_);
  // The job's and the step's file, taken up at this job's first write of
  // each (opened when no job before had, or when the path names another
  // file now); null when it cannot be opened (reported).
  RecordFile* JobFile() REQUIRES(files_->mu_);
  RecordFile* StepFile() REQUIRES(files_->mu_);
  // Empties both records.
  void Clear();
  // A write that failed is only logged.
  void Report(const core::Status& written) const;

  const std::shared_ptr<JobRecordFiles> files_;
  JobRecord record_;
  bool begun_ = false;
  // This job has written the file.
  bool job_written_ = false;
  bool step_written_ = false;
};

}  // namespace runner::job
