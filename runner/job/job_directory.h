// A job's own directory on the host: "<working dir>/<job id>", made for the
// job alone and removed whole at its end. It and its output file are made,
// read and removed here only; the executors hold one for their job and call into it, and hand the
// job handler what its output file holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace runner::job {

// Why a job's directory was not made: an entry of its name is there
// already (test with Is).
const core::Error& ErrJobDirectoryExists();

class JobDirectory {
 public:
  // Makes the directory of the job `job_id` right below `working_dir`
  // (mode 0750), and the working directory with its parents where they are
  // missing. An invalid id is refused ("invalid job id <id>") before
  // anything is made. An entry of that name that is there already (left by
  // a runner that was killed, or the operator's own) is never taken over:
  // "job directory <path> already exists" (ErrJobDirectoryExists). Any other
  // failure is the system's ("mkdir <path>: <reason>").
  static core::Result<JobDirectory> Create(const std::string& working_dir, std::string_view job_id);
  // The directory that a killed runner's job record says the runner made
  // for `job_id`, for its successor to remove. An invalid id is refused.
  static core::Result<JobDirectory> Recorded(const std::string& working_dir,
                                             std::string_view job_id);

  const std::string& path() const { return path_; }
  // "<path>/tollmarsh/output".
  std::string OutputFile() const;

  // Creates `tollmarsh/` (0750) and an empty output file (0600) in the
  // directory without following a symbolic link at either, and returns the
  // file's path.
  core::Result<std::string> CreateOutputFile() const;
  // Fails unless the output file is still a regular file, reached without a
  // symbolic link at it or at its directory.
  core::Status CheckOutputFile() const;

  // The output file's bytes: nothing when there is none, else at most
  // kMaxJobOutputSize of them (ReadJobOutput).
  core::Result<std::optional<std::string>> ReadOutput() const;

  // Removes the directory with everything in it, never following a link
  // and never anything but what lies strictly below the working directory:
  // the mounts in it are detached first where the runner may, and what is
  // on one that stays is left, with the mount point named in the error
  // (core::RemoveTreeBelow). A directory that is gone already is no error.
  core::Status Remove() const;
  // Detaches the mounts at or below the directory where the runner may;
  // the mount points that are still there.
  core::Result<std::vector<std::string>> DetachMounts() const;
  // Removes the directory once something else has emptied it: "remove
  // <path>: <reason>" while it still holds anything. Gone already is no
  // error.
  core::Status RemoveEmpty() const;

 private:
  JobDirectory(std::string working_dir, std::string path)
      : working_dir_(std::move(working_dir)), path_(std::move(path)) {}

  std::string working_dir_;
  std::string path_;
};

}  // namespace runner::job
