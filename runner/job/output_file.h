// Where a job's files live on the host, and reading its output file back.
//
// A job works in its own directory right below the runner's working
// directory, named by the job id (job_directory.h). In it, "tollmarsh/" holds
// the runner's files for the job: the output file "tollmarsh/output" of a
// standard job, whose path the steps get in TOLLMARSH_OUTPUT, or the
// workflow runtime's link. Step containers see the output file at
// kContainerOutputPath.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace runner::job {

inline constexpr std::string_view kJobFilesDirName = "tollmarsh";
inline constexpr std::string_view kOutputFileName = "output";
inline constexpr std::string_view kContainerOutputPath = "/tollmarsh/output";
// The variable that hands a standard job's steps their output file.
inline constexpr std::string_view kOutputEnvVar = "TOLLMARSH_OUTPUT";

// The largest job output accepted, in bytes (exactly this many pass).
inline constexpr size_t kMaxJobOutputSize = 1 << 20;

// "<working_dir>/<job_id>": the job's work directory.
std::string JobWorkDir(std::string_view working_dir, std::string_view job_id);
// "<job_work_dir>/tollmarsh".
std::string JobFilesDir(std::string_view job_work_dir);
// "<job_work_dir>/tollmarsh/output".
std::string OutputFilePath(std::string_view job_work_dir);

// Reads the output file at `path`: nothing when it does not exist, else its
// bytes (at most kMaxJobOutputSize). A symbolic link or anything but a
// regular file is refused, also one put there after the check. Through
// JobDirectory::ReadOutput, which knows the path.
core::Result<std::optional<std::string>> ReadJobOutput(const std::string& path);

}  // namespace runner::job
