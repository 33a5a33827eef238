// The runner's self-update from the maker's release server.
//
// The release server keeps, per release channel, a version file and the
// channel's executable with its signature bundle:
//
//   <base>/<channel>/version.txt
//   <base>/<channel>/linux/amd64/<binary name>
//   <base>/<channel>/linux/amd64/<binary name>.sigstore.json
//
// `run` checks once at start and applies a newer release at once; after that
// the periodic checker only records a newer release as pending, and the
// polling loop's idle callback applies it, so the runner never replaces
// itself while a job runs. Applying fetches and verifies the new executable
// beside the running one, swaps the two (the old one stays as ".bak"),
// releases the run lock and replaces the process image in place. Before the
// swap the download is asked which version it is: an executable that does
// not report the announced version is not installed. A release is kept only
// once it has run: until the restarted image has made its first successful
// poll (KeepRelease), a watcher stands by to put the previous executable
// back and start it when the new one ends first (within kTrialBound). The
// trial's marker beside the executable names the release; left there by a
// rollback, it tells the next start of the previous executable (the
// watcher's, or a service manager's) not to apply that release again
// before the next periodic check.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/durable_file.h"
#include "core/error.h"
#include "runner/httpclient/transport.h"

namespace runner::update {

inline constexpr std::string_view kReleasesPath = "/pub/vanto-varn-runner/releases";
// Set and not empty: follow this channel instead of the build's own.
inline constexpr std::string_view kForceBranchEnv = "TOLLMARSH_RUNNER_FORCE_UPDATE_BRANCH";
inline constexpr size_t kMaxVersionFileSize = 4096;
// The limit on each request to the release server.
inline constexpr std::chrono::seconds kRequestTimeout{300};
inline constexpr std::chrono::hours kMainCheckInterval{4};
inline constexpr std::chrono::hours kCheckInterval{12};
// How long the downloaded executable may take to print its version.
inline constexpr std::chrono::seconds kVersionProbeTimeout{10};
// What a process that restarts into an update tells the new image: the
// version and channel it applied ("v1.2.3 stable").
inline constexpr std::string_view kAppliedUpdateEnv = "TOLLMARSH_RUNNER_APPLIED_UPDATE";
// How long a release restarted into has to show that it runs: ending before
// its first successful poll and within this bound, it is rolled back.
inline constexpr std::chrono::seconds kTrialBound{60};

// What the updater releases right before the process replaces itself: the
// runner's single-instance lock (through the holder of `run`).
class LockReleaser {
 public:
  virtual ~LockReleaser() = default;
  virtual core::Status Unlock() = 0;
};

struct PendingUpdate {
  std::string version;
  // The version file's "Last-Modified" header as sent; may be empty.
  std::string released_at;
};

// The release a process applied right before it restarted into it.
struct AppliedUpdate {
  std::string version;
  std::string branch;

  // "<version> <branch>", the form kAppliedUpdateEnv and the marker of a
  // trial carry.
  std::string Text() const;
  static std::optional<AppliedUpdate> Parse(std::string_view text);
};

// What the running process was told by the one it replaced, from
// kAppliedUpdateEnv; nothing when it was not started by an update.
std::optional<AppliedUpdate> AppliedUpdateFromEnvironment();

struct Settings {
  std::string current_version;
  std::string current_branch;
  // The forced channel; empty when none is forced.
  std::string forced_branch;
  std::string binary_name;
  // The release server's address followed by kReleasesPath.
  std::string base_url;
  // Empty: the built-in update key.
  std::string public_key_pem;
  // Null: the runner's user-agent transport.
  std::shared_ptr<httpclient::Transport> transport;
  // How the new executable is flushed to disk; null: the system's. Must
  // outlive the updater.
  core::DiskSync* disk_sync = nullptr;
  // Check-only: newer releases are reported, nothing is fetched or written.
  bool check_only = false;
  // Released right before a restart; null: nothing. Not owned, must outlive
  // the updater.
  LockReleaser* release_lock = nullptr;
  // The release the process before this one applied (it restarted into
  // this one); the start-up check does not apply it again.
  std::optional<AppliedUpdate> just_applied;
};

class Updater {
 public:
  using ResolveExeFunc = std::function<core::Result<std::string>()>;
  using RestartFunc =
      std::function<core::Status(const std::string& path, const AppliedUpdate& applied)>;

  // The periodic checker waits on `clock`, which outlives the updater.
  Updater(core::Clock& clock, Settings settings);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One check, applying a newer release at once. On success with a newer
  // release it does not return (the process is replaced). A release that
  // this process was just restarted into, but that is not what runs, is not
  // applied again; nor is one whose trial ended in a rollback (its marker
  // names it), which is said once and the marker removed.
  core::Status CheckAndApply(const core::Context& ctx);
  // Checks every CheckInterval() until `ctx` ends, the first one interval
  // after the start; a newer release is recorded as pending.
  void RunPeriodicChecks(const core::Context& ctx);
  bool HasPending() const { return pending_.load() != nullptr; }
  // Takes the pending update out (so it is applied at most once) and
  // applies it; nothing pending is no error.
  core::Status TryApplyPending(const core::Context& ctx);
  // Whether the last apply released the lock: after a failed restart the
  // caller takes the lock again.
  bool LockReleased() const { return lock_released_; }
  // Ends the trial of the release that runs (the marker names it): it has
  // made its first successful poll, or was asked to stop, which is no
  // failure of the release, so the previous executable need not stand by.
  // Once per process; nothing when no trial of this build is on; safe from
  // any thread.
  void KeepRelease();

  // The channel followed: the forced one, else the build's.
  const std::string& branch() const { return branch_; }
  // 4 h on "main", 12 h on every other channel.
  std::chrono::nanoseconds CheckInterval() const;
  // A development build never checks unless a channel is forced.
  bool ShouldCheck() const;
  // Whether `remote` (a release version) needs no update: not newer than the
  // running version; with a forced channel, the same version on the same
  // channel only (any other version moves the runner onto that channel).
  bool AlreadyCurrent(std::string_view remote) const;
  // The version file's URL and the channel executable's URL.
  std::string VersionUrl() const;
  std::string BinaryUrl() const;

  // Seams for tests: where the running executable is, and how the process
  // is replaced.
  void SetResolveExeForTest(ResolveExeFunc fn) { resolve_exe_ = std::move(fn); }
  void SetRestartForTest(RestartFunc fn) { restart_ = std::move(fn); }
  void SetVersionProbeTimeoutForTest(std::chrono::nanoseconds d) { version_probe_timeout_ = d; }
  void SetTrialBoundForTest(std::chrono::nanoseconds d) { trial_bound_ = d; }

 private:
  struct RemoteVersion {
    std::string version;
    std::string last_modified;
  };
  core::Result<RemoteVersion> FetchRemoteVersion(const core::Context& ctx);
  core::Result<std::optional<PendingUpdate>> CheckForUpdate(const core::Context& ctx);
  void CheckAndRecordPending(const core::Context& ctx);
  // ApplyUpdate with an unexpected failure (an exception) turned into an error.
  core::Status SafeApplyUpdate(const core::Context& ctx, const PendingUpdate& update);
  core::Status ApplyUpdate(const core::Context& ctx, const PendingUpdate& update);
  core::Result<core::StagingFile> Download(const core::Context& ctx, const std::string& dir);
  // The version and branch the executable at `path` reports when run with
  // `version`, under a short time-out and with an empty environment.
  core::Result<AppliedUpdate> ReportedBuild(const core::Context& ctx, const std::string& path);
  // A build as messages show it: its version, and its branch on a forced
  // channel.
  std::string Shown(const AppliedUpdate& build) const;
  // The release the marker of a trial beside the executable names, if any.
  std::optional<AppliedUpdate> ReleaseOnTrial(std::string* marker) const;

  const std::string current_version_;
  const std::string current_branch_;
  const std::string branch_;
  const bool forced_;
  const std::string binary_name_;
  const std::string base_url_;
  const std::string public_key_pem_;
  const std::shared_ptr<httpclient::Transport> transport_;
  core::Clock& clock_;
  core::DiskSync* const disk_sync_;
  LockReleaser* const release_lock_;
  const bool check_only_;
  std::optional<AppliedUpdate> just_applied_;
  std::atomic<bool> kept_{false};
  bool lock_released_ = false;
  std::atomic<std::shared_ptr<const PendingUpdate>> pending_;
  ResolveExeFunc resolve_exe_;
  RestartFunc restart_;
  std::chrono::nanoseconds version_probe_timeout_ = kVersionProbeTimeout;
  std::chrono::nanoseconds trial_bound_ = kTrialBound;
};

// The settings of the running build: its version, channel and executable
// name, the forced channel and the release just applied from the
// environment, and the build's release server (the key left empty: the
// built-in update key).
Settings BuildSettings();

// Puts the verified executable at `tmp_path` in place of `exe_path`, keeping
// the old one as "<exe_path>.bak" (an older backup is replaced). The new
// file is flushed to disk before it is moved in and the directory after, so
// that a power loss cannot leave an empty executable behind. When the new
// one cannot be moved in, the backup is moved back.
core::Status ApplyBinary(const std::string& exe_path, const std::string& tmp_path,
                         core::DiskSync& sync = core::SystemDiskSync());

}  // namespace runner::update
