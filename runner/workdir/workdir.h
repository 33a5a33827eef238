// The runner's working directory: the one list of the entries in it that
// are the runner's own.
//
// Each component that owns one of these entries names it from here; the
// job-id rule refuses every one of them, because a job's directory is made
// right beside them and removed whole.
#pragma once

#include <string_view>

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
// The running job's record (runner/job).
inline constexpr std::string_view kJobRecordFileName = ".runner-job.yaml";

inline constexpr std::string_view kOwnEntryNames[] = {
    kConfigFileName, kPrivateKeyFileName, kPublicKeyFileName, kLogDirName,
    kLockFileName,   kRuntimeCacheDir,    kJobRecordFileName};

}  // namespace runner::workdir
