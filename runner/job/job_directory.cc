#include "runner/job/job_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/osfile.h"
#include "runner/job/job_id.h"
#include "runner/job/output_file.h"

namespace runner::job {

const core::Error& ErrJobDirectoryExists() {
  static const core::Error err = core::Error::New("job directory exists");
  return err;
}

core::Result<JobDirectory> JobDirectory::Create(const std::string& working_dir,
                                                std::string_view job_id) {
  if (auto valid = CheckJobId(job_id); !valid) return core::Fail(valid.error());
  std::string path = JobWorkDir(working_dir, job_id);
  if (auto made = core::CreateDirectories(working_dir, 0750); !made) {
    return core::Fail(made.error());
  }
  // Made here or not at all: whatever is there already is not the job's,
  // so it is neither used nor removed at the clean-up.
  if (::mkdir(path.c_str(), 0750) != 0) {
    if (errno == EEXIST) {
      return core::Fail(core::Error::Wrapped("job directory " + path + " already exists",
                                             ErrJobDirectoryExists()));
    }
    return core::Fail(core::OsError("mkdir", path, errno));
  }
  return JobDirectory(working_dir, std::move(path));
}

core::Result<JobDirectory> JobDirectory::Recorded(const std::string& working_dir,
                                                  std::string_view job_id) {
  if (auto valid = CheckJobId(job_id); !valid) return core::Fail(valid.error());
  return JobDirectory(working_dir, JobWorkDir(working_dir, job_id));
}

std::string JobDirectory::OutputFile() const { return OutputFilePath(path_); }

core::Result<std::optional<std::string>> JobDirectory::ReadOutput() const {
  return ReadJobOutput(OutputFile());
}

core::Status JobDirectory::Remove() const { return core::RemoveTreeBelow(working_dir_, path_); }

core::Status JobDirectory::RemoveEmpty() const {
  if (::rmdir(path_.c_str()) == 0 || errno == ENOENT) return core::Ok();
  return core::Fail(core::OsError("remove", path_, errno));
}

}  // namespace runner::job
