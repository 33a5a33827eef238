#include "runner/job/job_record.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>

#include "core/durable_file.h"
#include "core/osfile.h"
#include "core/owned_file.h"
#include "core/path.h"
#include "runner/logging/logger.h"
#include "runner/workdir/workdir.h"

namespace runner::job {

namespace {

std::string RecordPath(const std::string& working_dir) {
  return core::JoinPath({working_dir, workdir::kJobRecordFileName});
}

core::Result<JobRecord> Decode(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) return core::Fail("not a mapping");
    JobRecord record;
    auto text_of = [&](const char* key) {
      return root[key] && root[key].IsScalar() ? root[key].Scalar() : std::string();
    };
    record.job_id = text_of("job_id");
    record.mode = text_of("mode");
    if (root["work_dir_created"]) record.work_dir_created = root["work_dir_created"].as<bool>();
    if (root["process_group"]) record.process_group = root["process_group"].as<int64_t>();
    if (root["process_start_time"]) {
      record.process_start_time = root["process_start_time"].as<uint64_t>();
    }
    if (record.job_id.empty()) return core::Fail("no job_id");
    return record;
  } catch (const YAML::Exception& e) {
    return core::Fail(e.what());
  }
}

}  // namespace

core::Status WriteJobRecord(const std::string& working_dir, const JobRecord& record,
                            core::Lasting lasting) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "job_id" << YAML::Value << YAML::DoubleQuoted << record.job_id;
  out << YAML::Key << "mode" << YAML::Value << record.mode;
  out << YAML::Key << "work_dir_created" << YAML::Value << record.work_dir_created;
  out << YAML::Key << "process_group" << YAML::Value << record.process_group;
  out << YAML::Key << "process_start_time" << YAML::Value << record.process_start_time;
  out << YAML::EndMap;
  const std::string path = RecordPath(working_dir);
  if (auto st = core::WriteFileReplacing(path, std::string(out.c_str()) + "\n", 0600, lasting);
      !st) {
    return core::Fail(core::Wrap(st.error(), "failed to write job record"));
  }
  return core::Ok();
}

core::Result<std::optional<JobRecord>> ReadJobRecord(const std::string& working_dir) {
  const std::string path = RecordPath(working_dir);
  auto text = core::ReadOwnedFile(path);
  if (!text) {
    if (core::IsFileNotFound(text.error())) return std::nullopt;
    return core::Fail(core::Wrap(text.error(), "failed to read job record"));
  }
  auto record = Decode(*text);
  if (!record) return core::Fail(core::Wrap(record.error(), "failed to parse job record " + path));
  return std::optional<JobRecord>(std::move(*record));
}

core::Status RemoveJobRecord(const std::string& working_dir) {
  const std::string path = RecordPath(working_dir);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(
        core::Wrap(core::OsError("remove", path, errno), "failed to remove job record"));
  }
  return core::Ok();
}

void JobRecorder::Begin(std::string job_id, std::string_view mode) {
  record_ = JobRecord{.job_id = std::move(job_id), .mode = std::string(mode)};
  begun_ = true;
  Write();
}

void JobRecorder::BeginWithWorkDir(std::string job_id, std::string_view mode) {
  record_ =
      JobRecord{.job_id = std::move(job_id), .mode = std::string(mode), .work_dir_created = true};
  begun_ = true;
  Write();
}

void JobRecorder::WorkDirCreated() {
  record_.work_dir_created = true;
  Write();
}

void JobRecorder::StepProcessStarted(int64_t process_group, uint64_t start_time) {
  record_.process_group = process_group;
  record_.process_start_time = start_time;
  Write(core::Lasting::kWholeFile);
}

void JobRecorder::End() {
  if (!begun_) return;
  begun_ = false;
  if (auto st = RemoveJobRecord(working_dir_); !st) logging::Warn(st.error().Message());
}

void JobRecorder::Write(core::Lasting lasting) {
  if (!begun_) return;
  if (auto st = WriteJobRecord(working_dir_, record_, lasting); !st) {
    logging::Warn("Failed to record job " + record_.job_id + ": " + st.error().Message());
  }
}

}  // namespace runner::job
