/*
 * Keeps on disk what a later run needs to clean up after a job: the job's record, a step record
 * naming its process, and a list of leftover jobs, YAML files in the working directory.
 * JobRecorder writes them along a job's course: one of the Begin calls, the steps, then End or
 * Leave, which empties the records. Reading joins a step record to the job record of the same id
 * and falls back to an earlier release's files. The open files and the known leftover modes live
 * in `files_` under its mutex and serve one job after another. JobRecorder logs its write failures
 * instead of returning them.
 */
#include "runner/job/job_record.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string_view>

#include "core/durable_file.h"
#include "core/osfile.h"
#include "core/owned_file.h"
#include "core/path.h"
#include "runner/job/record_file.h"
#include "runner/logging/logger.h"
#include "runner/workdir/workdir.h"

namespace runner::job {

namespace {

std::string RecordPath(const std::string& working_dir) {
  return core::JoinPath({working_dir, workdir::kJobRecordFileName});
}

std::string StepRecordPath(const std::string& working_dir) {
  return core::JoinPath({working_dir, workdir::kStepRecordFileName});
}

std::string OldRecordPath(const std::string& working_dir) {
  return core::JoinPath({working_dir, workdir::kOldJobRecordFileName});
}

std::string OldStepRecordPath(const std::string& working_dir) {
  return core::JoinPath({working_dir, workdir::kOldStepRecordFileName});
}

std::string LeftoversPath(const std::string& working_dir) {
  return core::JoinPath({working_dir, workdir::kLeftoverJobsFileName});
}

// Writes one record as a map, with `rest` adding its keys while the map is open. It serves a
// record file of its own as well as an entry of the leftover list.
void EmitMap(YAML::Emitter& out, const std::string& job_id,
             const std::function<void(YAML::Emitter&)>& rest) {
  out << YAML::BeginMap;
  out << YAML::Key << "job_id" << YAML::Value << YAML::DoubleQuoted << job_id;
  rest(out);
  out << YAML::EndMap;
}

std::string Emit(const std::string& job_id, const std::function<void(YAML::Emitter&)>& rest) {
  YAML::Emitter out;
  EmitMap(out, job_id, rest);
  // The emitter ends without a newline, so one is added here; the directly built texts end with
  // one too and have to stay byte for byte the same.
  return std::string(out.c_str()) + "\n";
}

// The fields of a job's record after its id.
void EmitRecordFields(YAML::Emitter& out, const JobRecord& record) {
  out << YAML::Key << "mode" << YAML::Value << record.mode;
  out << YAML::Key << "work_dir_created" << YAML::Value << record.work_dir_created;
  // A group of zero or less means that no step process is known, and then both fields are left
  // out. PlainRecordText repeats these conditions and the order of the keys, so a change here has
  // to be made there as well.
  if (record.process_group > 0) {
    out << YAML::Key << "process_group" << YAML::Value << record.process_group;
    out << YAML::Key << "process_start_time" << YAML::Value << record.process_start_time;
  }
  if (record.engine_objects_removed) {
    out << YAML::Key << "engine_objects_removed" << YAML::Value << true;
  }
  if (!record.cgroup.empty()) {
    out << YAML::Key << "cgroup" << YAML::Value << YAML::DoubleQuoted << record.cgroup;
  }
}

core::Result<YAML::Node> Mapping(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    // An empty text loads as a null node, not as an error, and is refused here. Syntax errors
    // arrive as exceptions and become failures below.
    if (!root.IsMap()) return core::Fail("not a mapping");
    return root;
  } catch (const YAML::Exception& e) {
    return core::Fail(e.what());
  }
}

std::string TextOf(const YAML::Node& root, const char* key) {
  // A missing key and a value that is no scalar both read as empty. For the job id DecodeRecord
  // turns that into a failure; an empty mode or cgroup is let through.
  return root[key] && root[key].IsScalar() ? root[key].Scalar() : std::string();
}

// The step's fields read into `record`, when `root` holds them.
core::Status DecodeStep(const YAML::Node& root, JobRecord& record) {
  try {
    // A key that is absent leaves the field as it was. A value that does not convert, such as a
    // word where a number belongs, throws and fails the whole decoding.
    if (root["process_group"]) record.process_group = root["process_group"].as<int64_t>();
    if (root["process_start_time"]) {
      record.process_start_time = root["process_start_time"].as<uint64_t>();
    }
    return core::Ok();
  } catch (const YAML::Exception& e) {
    return core::Fail(e.what());
  }
}

core::Result<JobRecord> DecodeRecord(const YAML::Node& root) {
  if (!root.IsMap()) return core::Fail("not a mapping");
  JobRecord record;
  record.job_id = TextOf(root, "job_id");
  record.mode = TextOf(root, "mode");
  record.cgroup = TextOf(root, "cgroup");
  try {
    if (root["work_dir_created"]) record.work_dir_created = root["work_dir_created"].as<bool>();
    if (root["engine_objects_removed"]) {
      record.engine_objects_removed = root["engine_objects_removed"].as<bool>();
    }
  } catch (const YAML::Exception& e) {
    return core::Fail(e.what());
  }
  // A record written before steps had a record of their own holds the
  // step's fields itself.
  if (auto step = DecodeStep(root, record); !step) return core::Fail(step.error());
  // The id ties a step record to its job and identifies an entry among the leftover jobs, so a
  // record without one is unusable.
  if (record.job_id.empty()) return core::Fail("no job_id");
  return record;
}

core::Result<JobRecord> Decode(const std::string& text) {
  auto root = Mapping(text);
  if (!root) return core::Fail(root.error());
  return DecodeRecord(*root);
}

core::Status WriteLeftoverJobs(const std::string& working_dir, const std::vector<JobRecord>& jobs) {
  const std::string path = LeftoversPath(working_dir);
  // No jobs means no file: the old list is removed rather than replaced by an empty one, and a
  // list that is gone already counts as success.
  if (jobs.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return core::Fail(
          core::Wrap(core::OsError("remove", path, errno), "failed to remove leftover jobs"));
    }
    return core::Ok();
  }
  YAML::Emitter out;
  out << YAML::BeginSeq;
  for (const JobRecord& job : jobs) {
    EmitMap(out, job.job_id, [&](YAML::Emitter& o) { EmitRecordFields(o, job); });
  }
  out << YAML::EndSeq;
  if (auto st = core::WriteFileReplacing(path, std::string(out.c_str()) + "\n", 0600); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to write leftover jobs"));
  }
  return core::Ok();
}

// The step's record over `record`'s step fields when it is whole and of the
// same job; a step record that cannot be read is logged and left out. An
// earlier release's job record goes with that release's step record.
void ReadStepRecord(const std::string& working_dir, bool old, JobRecord& record) {
  const std::string path = old ? OldStepRecordPath(working_dir) : StepRecordPath(working_dir);
  std::optional<std::string> text;
  // The two readers report a missing file differently: ReadOwnedFile as an error that has to be
  // told from real ones, ReadRecordFile as an empty optional. Either way a missing step record is
  // normal and is not logged.
  if (old) {
    auto read = core::ReadOwnedFile(path);
    if (!read) {
      if (!core::IsFileNotFound(read.error())) {
        logging::Warn("Ignoring the step record: " + read.error().Message());
      }
      return;
    }
    text = std::move(*read);
  } else {
    auto read = ReadRecordFile(path);
    if (!read) {
      logging::Warn("Ignoring the step record: " + read.error().Message());
      return;
    }
    // None since the last job's end.
    if (!*read || (*read)->empty()) return;
    text = std::move(*read);
  }
  auto root = Mapping(*text);
  // Decoded into a scratch record first. If the group can be read but the start time cannot,
  // `record` keeps the step fields it had instead of a mixture.
  JobRecord step;
  core::Status decoded = root ? DecodeStep(*root, step) : core::Fail(root.error());
  if (!decoded) {
    logging::Warn("Ignoring the step record " + path + ": " + decoded.error().Message());
    return;
  }
  // Another job's is one that a power loss kept from going with its job.
  if (TextOf(*root, "job_id") != record.job_id) return;
  // The system may give a process number to a new process once the old one has ended, so a group
  // without its start time does not identify the step's process.
  if (step.process_group <= 0 || step.process_start_time == 0) {
    logging::Warn("Ignoring the step record " + path + ": no process");
    return;
  }
  record.process_group = step.process_group;
  record.process_start_time = step.process_start_time;
}

std::string EmittedRecordText(const JobRecord& record) {
  return Emit(record.job_id, [&](YAML::Emitter& out) { EmitRecordFields(out, record); });
}

std::string EmittedStepRecordText(const std::string& job_id, int64_t process_group,
                                  uint64_t start_time) {
  return Emit(job_id, [&](YAML::Emitter& out) {
    out << YAML::Key << "process_group" << YAML::Value << process_group;
    out << YAML::Key << "process_start_time" << YAML::Value << start_time;
  });
}

// A text the emitter writes between double quotes as it is: letters,
// digits and a few marks, no quote, escape or character outside ASCII.
bool PlainQuoted(std::string_view text) {
  // An empty text passes as well, since all_of holds for an empty range; a record without a cgroup
  // can therefore still take the direct way.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '/' || c == ':' || c == '@' || c == '+';
  });
}

// The emitter's text of a record, written directly (a record is written at
// each step; the emitter costs more than the write): the same bytes, for a
// record whose texts are plain; nothing for any other.
std::optional<std::string> PlainRecordText(const JobRecord& record) {
  // The emitter quotes a plain word it would read as something else ("yes").
  const bool plain_mode = record.mode == kNativeMode || record.mode == kContainerMode;
  if (!plain_mode || !PlainQuoted(record.job_id) || !PlainQuoted(record.cgroup)) {
    return std::nullopt;
  }
  // Each later part brings its own leading newline, so optional lines can be left out without a
  // gap. For job-1 with a created directory, group 42 and start time 900, the lines are job_id:
  // "job-1", the mode, work_dir_created: true, process_group: 42 and process_start_time: 900, then
  // the final newline.
  std::string out = "job_id: \"" + record.job_id + "\"\nmode: " + record.mode +
                    "\nwork_dir_created: " + (record.work_dir_created ? "true" : "false");
  if (record.process_group > 0) {
    out += "\nprocess_group: " + std::to_string(record.process_group) +
           "\nprocess_start_time: " + std::to_string(record.process_start_time);
  }
  if (record.engine_objects_removed) out += "\nengine_objects_removed: true";
  if (!record.cgroup.empty()) out += "\ncgroup: \"" + record.cgroup + "\"";
  out += '\n';
  return out;
}

std::string RecordText(const JobRecord& record) {
  if (auto plain = PlainRecordText(record)) return std::move(*plain);
  return EmittedRecordText(record);
}

std::string StepRecordText(const std::string& job_id, int64_t process_group, uint64_t start_time) {
  if (!PlainQuoted(job_id)) return EmittedStepRecordText(job_id, process_group, start_time);
  return "job_id: \"" + job_id + "\"\nprocess_group: " + std::to_string(process_group) +
         "\nprocess_start_time: " + std::to_string(start_time) + "\n";
}

core::Status WriteFailed(const core::Error& cause) {
  return core::Fail(core::Wrap(cause, "failed to write job record"));
}

// Empties the record at `path` when there is one, without making one.
core::Status ClearRecordFile(const std::string& path, core::Lasting lasting) {
  // Opened just to see whether the file exists: a missing one ends here with success, before
  // RecordFile::Open gets to create it.
  auto fd = core::OpenOwnedFile(path, O_RDONLY);
  if (!fd) {
    if (core::IsFileNotFound(fd.error())) return core::Ok();
    return core::Fail(fd.error());
  }
  auto file = RecordFile::Open(path, lasting);
  if (!file) return core::Fail(file.error());
  // A step record is cut to nothing in place, with no wait for the disk. For a job's record an
  // empty text is written and its flush awaited, so that the caller learns whether the clearing is
  // on disk.
  if (lasting != core::Lasting::kNewFile) return file->Truncate();
  if (auto written = file->Write(""); !written) return written;
  return file->AwaitFlushed();
}

}  // namespace

// With `emitted` the emitter always writes the text; without it, the direct form is used where it
// applies. Both must give the same bytes for the same record.
std::string RecordTextForTest(const JobRecord& record, bool emitted) {
  return emitted ? EmittedRecordText(record) : RecordText(record);
}

std::string StepRecordTextForTest(const std::string& job_id, int64_t process_group,
                                  uint64_t start_time, bool emitted) {
  return emitted ? EmittedStepRecordText(job_id, process_group, start_time)
                 : StepRecordText(job_id, process_group, start_time);
}

core::Status WriteJobRecordForTest(const std::string& working_dir, const JobRecord& record) {
  auto file = RecordFile::Open(RecordPath(working_dir), core::Lasting::kNewFile);
  if (!file) return WriteFailed(file.error());
  if (auto written = file->Write(RecordText(record)); !written) return WriteFailed(written.error());
  if (auto flushed = file->AwaitFlushed(); !flushed) return WriteFailed(flushed.error());
  return core::Ok();
}

core::Status WriteStepRecordForTest(const std::string& working_dir, const std::string& job_id,
                                    int64_t process_group, uint64_t start_time) {
  // Not followed by a wait for a flush, unlike the job's record: a power loss ends the step's
  // process too, so the record has to outlive the runner but not the machine's run.
  auto file = RecordFile::Open(StepRecordPath(working_dir), core::Lasting::kUntilPowerLoss);
  core::Status written = file ? file->Write(StepRecordText(job_id, process_group, start_time))
                              : core::Fail(file.error());
  if (!written) return core::Fail(core::Wrap(written.error(), "failed to write step record"));
  return core::Ok();
}

core::Result<std::optional<JobRecord>> ReadJobRecord(const std::string& working_dir) {
  std::string path = RecordPath(working_dir);
  auto current = ReadRecordFile(path);
  if (!current) return core::Fail(core::Wrap(current.error(), "failed to read job record"));
  std::string text;
  // A job's record is empty once the job has ended.
  const bool old = !*current || (*current)->empty();
  if (!old) {
    text = std::move(**current);
  } else {
    // An earlier release's record, which a killed runner of that release
    // left.
    path = OldRecordPath(working_dir);
    auto read = core::ReadOwnedFile(path);
    if (!read) {
      // Neither release left a record, so there is no job to clean up after. Any other read
      // failure is returned, as a job may then be hidden behind it.
      if (core::IsFileNotFound(read.error())) return std::nullopt;
      return core::Fail(core::Wrap(read.error(), "failed to read job record"));
    }
    text = std::move(*read);
  }
  auto record = Decode(text);
  if (!record) return core::Fail(core::Wrap(record.error(), "failed to parse job record " + path));
  // Passing `old` on keeps the pair together: an earlier release's job record is never completed
  // from the current step record.
  ReadStepRecord(working_dir, old, *record);
  return std::optional<JobRecord>(std::move(*record));
}

core::Status RemoveJobRecord(const std::string& working_dir) {
  auto failed = [](const core::Error& cause) {
    return core::Fail(core::Wrap(cause, "failed to remove job record"));
  };
  // The step's first: the job's record outlasts it.
  if (auto st = ClearRecordFile(StepRecordPath(working_dir), core::Lasting::kUntilPowerLoss); !st) {
    return failed(st.error());
  }
  if (auto st = ClearRecordFile(RecordPath(working_dir), core::Lasting::kNewFile); !st) {
    return failed(st.error());
  }
  // These are deleted, not emptied. Left in place, they would be found by the next ReadJobRecord,
  // which turns to them when the current record is empty, and the ended job would be reported
  // again. The step's goes first here too.
  for (const std::string& path : {OldStepRecordPath(working_dir), OldRecordPath(working_dir)}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return failed(core::OsError("remove", path, errno));
    }
  }
  return core::Ok();
}

core::Result<std::vector<JobRecord>> ReadLeftoverJobs(const std::string& working_dir) {
  const std::string path = LeftoversPath(working_dir);
  auto text = core::ReadOwnedFile(path);
  if (!text) {
    if (core::IsFileNotFound(text.error())) return std::vector<JobRecord>{};
    return core::Fail(core::Wrap(text.error(), "failed to read leftover jobs"));
  }
  auto parse_error = [&](const core::Error& cause) {
    return core::Fail(core::Wrap(cause, "failed to parse leftover jobs " + path));
  };
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return parse_error(core::Error::New(e.what()));
  }
  if (!root.IsSequence()) return parse_error(core::Error::New("not a list"));
  std::vector<JobRecord> jobs;
  for (const YAML::Node& node : root) {
    auto job = DecodeRecord(node);
    // One bad entry fails the whole list, so a caller never takes a shortened list for the full
    // one.
    if (!job) return parse_error(job.error());
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

namespace {

std::vector<std::string> ModesOf(const std::vector<JobRecord>& jobs) {
  std::vector<std::string> modes;
  for (const JobRecord& job : jobs) {
    // Keeps each mode once, in order of first appearance: two container jobs and a native one give
    // two modes.
    if (std::ranges::find(modes, job.mode) == modes.end()) modes.push_back(job.mode);
  }
  return modes;
}

// AddLeftoverJob, and the modes of the jobs the file then holds.
core::Result<std::vector<std::string>> AddLeftover(const std::string& working_dir,
                                                   const JobRecord& job) {
  auto jobs = ReadLeftoverJobs(working_dir);
  if (!jobs) {
    // What cannot be read is of no use to a clean-up either.
    logging::Warn("Replacing the leftover jobs: " + jobs.error().Message());
    jobs = std::vector<JobRecord>{};
  }
  // A job counts as the same when id and mode both match; its entry is then updated in place, so
  // leaving a job twice does not list it twice.
  auto same = std::ranges::find_if(
      *jobs, [&](const JobRecord& j) { return j.job_id == job.job_id && j.mode == job.mode; });
  if (same == jobs->end()) {
    jobs->push_back(job);
  } else {
    // The new record wins except for two flags, which are merged so that no work is forgotten. The
    // directory counts as made if either record says so, the engine objects as removed only if
    // both do: an old entry with true and true and a new one with false and false give true and
    // false.
    JobRecord merged = job;
    merged.work_dir_created = job.work_dir_created || same->work_dir_created;
    merged.engine_objects_removed = job.engine_objects_removed && same->engine_objects_removed;
    *same = merged;
  }
  if (auto written = WriteLeftoverJobs(working_dir, *jobs); !written) {
    return core::Fail(written.error());
  }
  return ModesOf(*jobs);
}

// FinishLeftoverJobs, and the modes of the jobs the file then holds:
// nothing when that is not known (it could not be read or written).
std::optional<std::vector<std::string>> FinishLeftovers(
    const std::string& working_dir, std::string_view mode,
    const std::function<core::Status(JobRecord&)>& finish) {
  auto jobs = ReadLeftoverJobs(working_dir);
  if (!jobs) {
    logging::Warn("Failed to clean up after earlier jobs: " + jobs.error().Message());
    return std::nullopt;
  }
  if (jobs->empty()) return std::vector<std::string>{};
  std::vector<JobRecord> left;
  for (JobRecord& job : *jobs) {
    // An empty mode selects every job. Jobs of another mode go back on the list untouched.
    if (!mode.empty() && job.mode != mode) {
      left.push_back(std::move(job));
      continue;
    }
    // `finish` gets the record itself, so what it changes there before failing is saved with the
    // job for the next attempt.
    if (core::Status done = finish(job); !done) {
      logging::Warn("Cleanup failed for job " + job.job_id + ": " + done.error().Message());
      left.push_back(std::move(job));
      continue;
    }
    logging::Info("Finished cleaning up after job " + job.job_id + " (" + job.mode + ")");
  }
  // Written once, after the loop. A runner killed before this leaves finished jobs on the list, so
  // `finish` may be called again for a job that is cleaned up already.
  if (auto written = WriteLeftoverJobs(working_dir, left); !written) {
    logging::Warn(written.error().Message());
    return std::nullopt;
  }
  return ModesOf(left);
}

}  // namespace

core::Status AddLeftoverJob(const std::string& working_dir, const JobRecord& job) {
  if (auto added = AddLeftover(working_dir, job); !added) return core::Fail(added.error());
  return core::Ok();
}

void FinishLeftoverJobs(const std::string& working_dir, std::string_view mode,
                        const std::function<core::Status(JobRecord&)>& finish) {
  (void)FinishLeftovers(working_dir, mode, finish);  // what it did is logged
}

void JobRecorder::Begin(std::string job_id, std::string_view mode) {
  // The record is replaced whole, so no step, cgroup or flag of the job before carries over.
  record_ = JobRecord{.job_id = std::move(job_id), .mode = std::string(mode)};
  begun_ = true;
  // Marks both files as not yet used by this job: the first use of each then renews or reopens it,
  // and Clear leaves alone what this job never wrote.
  job_written_ = step_written_ = false;
  Write(Flush::kNow);
}

void JobRecorder::BeginWithWorkDir(std::string job_id, std::string_view mode, std::string cgroup) {
  record_ = JobRecord{.job_id = std::move(job_id),
                      .mode = std::string(mode),
                      .work_dir_created = true,
                      .cgroup = std::move(cgroup)};
  begun_ = true;
  job_written_ = step_written_ = false;
  // The directory is noted from the first write on, which spares the second write of
  // WorkDirCreated. The flush is still running on return; AwaitRecorded waits for it and reports
  // how it went.
  Write(Flush::kInBackground);
}

void JobRecorder::WorkDirCreated() {
  record_.work_dir_created = true;
  if (begun_) Write(Flush::kNow);
}

void JobRecorder::AwaitRecorded() {
  core::MutexLock lock(files_->mu_);
  // Nothing to wait for when this job has not written its record, or when the file could not be
  // opened, which was reported at that time.
  if (job_written_ && files_->job_file_) Report(Flushed());
}

void JobRecorder::StepProcessStarted(int64_t process_group, uint64_t start_time) {
  // Kept in `record_` too, so that a later write of the job's record carries the step. The step
  // itself is written to its own file, without waiting for a flush.
  record_.process_group = process_group;
  record_.process_start_time = start_time;
  if (!begun_) return;
  core::MutexLock lock(files_->mu_);
  RecordFile* file = StepFile();
  if (file == nullptr) return;
  if (auto st = file->Write(StepRecordText(record_.job_id, process_group, start_time)); !st) {
    Report(core::Fail(core::Wrap(st.error(), "failed to write step record")));
  }
}

void JobRecorder::End() {
  if (!begun_) return;
  // Cleared first, so that a second End, or a Leave after it, does nothing.
  begun_ = false;
  Clear();
}

void JobRecorder::Leave(const JobRecord& left) {
  if (!begun_) return;
  begun_ = false;
  record_ = left;
  // The job goes on the leftover list before its record is emptied. A runner killed in between
  // leaves it in both places rather than in neither.
  auto kept = AddLeftover(files_->working_dir(), left);
  {
    core::MutexLock lock(files_->mu_);
    // A write that failed may have left the file as it was or replaced it.
    files_->leftover_modes_ = kept ? std::optional(std::move(*kept)) : std::nullopt;
  }
  if (!kept) {
    logging::Warn("Failed to keep the record of job " + left.job_id + ": " +
                  kept.error().Message());
    // The list could not take the job, so its own record stays, rewritten with what is left to do,
    // and the next ReadJobRecord finds it there.
    Write(Flush::kNow);
    return;
  }
  Clear();
}

void JobRecorder::FinishLeftoverJobs(std::string_view mode,
                                     const std::function<core::Status(JobRecord&)>& finish) {
  std::optional<std::vector<std::string>> known;
  {
    core::MutexLock lock(files_->mu_);
    known = files_->leftover_modes_;
  }
  // Spares the disk when the modes are known and none matches: with just container jobs listed, a
  // call for native ones returns here, while an empty mode goes on. Unknown modes always lead to a
  // read.
  if (known &&
      (known->empty() || (!mode.empty() && std::ranges::find(*known, mode) == known->end()))) {
    return;
  }
  // Not under the lock: a clean-up may wait long on what it removes.
  auto modes = FinishLeftovers(files_->working_dir(), mode, finish);
  core::MutexLock lock(files_->mu_);
  // Nothing is stored when the list could not be read or written, which makes the next call look
  // at the file again.
  files_->leftover_modes_ = std::move(modes);
}

void JobRecorder::Clear() {
  core::MutexLock lock(files_->mu_);
  // The step's first: the job's record outlasts it.
  if (step_written_ && files_->step_file_) {
    if (auto st = files_->step_file_->Truncate(); !st) {
      logging::Warn(core::Wrap(st.error(), "failed to remove job record").Message());
    }
  }
  // The file stays for the next job. A power loss before its flush (which
  // runs on, and the next write waits for) leaves the ended job recorded:
  // the next `run` finds nothing of it left to clean up.
  if (job_written_ && files_->job_file_) {
    if (auto st = files_->job_file_->Write(""); !st) {
      logging::Warn(core::Wrap(st.error(), "failed to remove job record").Message());
    }
  }
}

core::Status JobRecorder::Flushed() {
  // Needs the lock held and `job_file_` set; both callers see to that before they call.
  if (auto st = files_->job_file_->AwaitFlushed(); !st) return WriteFailed(st.error());
  return core::Ok();
}

RecordFile* JobRecorder::JobFile() {
  std::optional<RecordFile>& file = files_->job_file_;
  if (file && !job_written_) {
    // The job before this one emptied the record last; what went wrong with
    // that flush is its own, and this job's record goes on over it.
    if (auto st = file->AwaitFlushed(); !st) {
      logging::Warn(core::Wrap(st.error(), "failed to remove job record").Message());
    }
    // The open file is used on when Renew confirms it; on a failure or a false answer it is
    // dropped and opened anew below.
    auto renewed = file->Renew();
    if (!renewed || !*renewed) file.reset();
  }
  // Set even if the opening fails, which leaves `file` empty; that is why AwaitRecorded and Clear
  // test both.
  job_written_ = true;
  if (!file) {
    auto opened = RecordFile::Open(RecordPath(files_->working_dir()), core::Lasting::kNewFile,
                                   files_->flush_);
    if (!opened) {
      Report(WriteFailed(opened.error()));
      return nullptr;
    }
    file.emplace(std::move(*opened));
  }
  // Points into the shared optional, so it holds only while the caller keeps the lock.
  return &*file;
}

RecordFile* JobRecorder::StepFile() {
  // Made at the first job's first step, written over in place at each next
  // one.
  std::optional<RecordFile>& file = files_->step_file_;
  // Renewed once per job like the job's file, but with no flush to wait for first, as step records
  // are written without one.
  if (file && !step_written_) {
    auto renewed = file->Renew();
    if (!renewed || !*renewed) file.reset();
  }
  step_written_ = true;
  if (!file) {
    auto opened =
        RecordFile::Open(StepRecordPath(files_->working_dir()), core::Lasting::kUntilPowerLoss);
    if (!opened) {
      Report(core::Fail(core::Wrap(opened.error(), "failed to write step record")));
      return nullptr;
    }
    file.emplace(std::move(*opened));
  }
  return &*file;
}

void JobRecorder::Write(Flush flush) {
  core::MutexLock lock(files_->mu_);
  RecordFile* file = JobFile();
  if (file == nullptr) return;
  if (auto st = file->Write(RecordText(record_)); !st) {
    Report(WriteFailed(st.error()));
    // Leaves before the flush, so a failed write is reported once and not a second time as a
    // failed flush.
    return;
  }
  if (flush == Flush::kNow) Report(Flushed());
}

void JobRecorder::Report(const core::Status& written) const {
  if (!written) {
    // The failure ends here as a warning: the job goes on, though a successor may then find no
    // record of it.
    logging::Warn("Failed to record job " + record_.job_id + ": " + written.error().Message());
  }
}

}  // namespace runner::job
