// The runner's working directory: the one list of the entries in it that
// are the runner's own, and making the directory itself.
//
// Each component that owns one of these entries names it from here; the
// job-id rule refuses every one of them, because a job's directory is made
// right beside them and removed whole.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace runner::workdir {

// The configuration and the key pair (runner/config).
inline constexpr std::string_view kConfigFileName = "config.yaml";
inline constexpr std::string_view kPrivateKeyFileName = "varn-runner.key";
inline constexpr std::string_view kPublicKeyFileName = "varn-runner.pub";
// The runner's log directory (runner/config's logging set-up).
inline constexpr std::string_view kLogDirName = "varn-runner-log";
// The single-instance lock (runner/lockfile).
inline constexpr std::string_view kLockFileName = ".runner.lock";
// The runtime-tool cache (runner/native).
inline constexpr std::string_view kRuntimeCacheDir = ".runtime-cache";
// The running job's record, its running step's, and those of earlier jobs
// whose clean-up did not finish (runner/job); the first two as earlier
// releases wrote them too, which a killed one of those may have left.
inline constexpr std::string_view kJobRecordFileName = ".runner-job.record";
inline constexpr std::string_view kStepRecordFileName = ".runner-step.record";
inline constexpr std::string_view kLeftoverJobsFileName = ".runner-leftovers.yaml";
inline constexpr std::string_view kOldJobRecordFileName = ".runner-job.yaml";
inline constexpr std::string_view kOldStepRecordFileName = ".runner-step.yaml";

inline constexpr std::string_view kOwnEntryNames[] = {
    kConfigFileName,       kPrivateKeyFileName,   kPublicKeyFileName,    kLogDirName,
    kLockFileName,         kRuntimeCacheDir,      kJobRecordFileName,    kStepRecordFileName,
    kLeftoverJobsFileName, kOldJobRecordFileName, kOldStepRecordFileName};

// Makes `dir` with its missing parents (mode 0750) unless it is there: what
// `run` and `configure` do before they put anything in it. "failed to
// create working directory: <cause>".
core::Status Create(const std::string& dir);

}  // namespace runner::workdir
