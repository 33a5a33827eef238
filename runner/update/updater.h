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
// beside the running one (after asking it which version it is: an
// executable that does not report the announced version is not used),
// keeps it there as "<executable>.next", writes a durable note of its trial
// ("<executable>.trial"), releases the run lock and replaces the process
// image with it, in place. The executable a service manager starts is not
// touched until the release has run: at its first answered poll
// (KeepRelease) the process on trial swaps its file with the executable,
// moves the previous one on to ".bak" and removes the note. Every step is
// a rename or a flushed file, and no process has to outlive the one that
// runs, so whatever kills the runner at whatever instant, the executable is
// whole: the previous release, or one that has polled. A note left behind
// names a release that ended before its first answered poll; no later
// check applies that release again until a newer one is announced.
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
// Beside the executable: a verified release, ready or on trial, and the
// note of its trial.
inline constexpr std::string_view kNextSuffix = ".next";
inline constexpr std::string_view kTrialSuffix = ".trial";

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

  // "<version> <branch>", the form kAppliedUpdateEnv and the note of a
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

// Where the files of an update lie beside the executable that runs.
struct ReleaseFiles {
  // What a service manager starts.
  std::string installed;
  // "<installed>.next": a verified release, ready or on trial.
  std::string next;
  // "<installed>.trial": the note of the release on trial.
  std::string note;
  // "<installed>.bak": the previous executable.
  std::string backup;
  // The process runs `next`.
  bool on_trial = false;

  // The files of the executable at `running` (symbolic links resolved).
  static ReleaseFiles Of(const std::string& running);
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
  // release it does not return (the process is replaced); asked to stop
  // before the restart, it returns with the verified release kept ready
  // for the next start. A release that this process was just restarted
  // into, but that is not what runs, is not applied again; nor is one whose
  // trial ended before its first answered poll (the trial's note names it),
  // which a warning says at each check that skips it.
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
  // Ends the trial of the release that runs (its note names it) at its
  // first answered poll: it becomes the executable, the previous one its
  // ".bak". Once per process; nothing when this process is not on trial;
  // safe from any thread. A stop before that poll is no proof that the
  // release runs (a release that hangs until its service manager stops it
  // looks the same), so it leaves the trial as it is.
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
  // The files beside the executable that runs.
  core::Result<ReleaseFiles> Files() const;
  // The release whose trial ended before its first answered poll, which the
  // note beside the executable names; nothing while this process is on
  // trial. A note naming the build that runs outlived a trial that ended
  // well and is removed.
  std::optional<AppliedUpdate> FailedTrial();
  // Whether `update` is the release a failed trial names; then says so.
  bool SkipsFailedRelease(const PendingUpdate& update);
  // The verified release left ready at `next` by an apply that was stopped
  // before its restart, when it is the announced one.
  bool ReadyAt(const core::Context& ctx, const std::string& next, const AppliedUpdate& announced);
  // Removes `path` and flushes its directory; a missing file is no error.
  core::Status RemoveDurably(const std::string& path);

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
};

// The settings of the running build: its version, channel and executable
// name, the forced channel and the release just applied from the
// environment, and the build's release server (the key left empty: the
// built-in update key).
Settings BuildSettings();

// Puts the release at `next_path`, which has run, in place of `exe_path`,
// keeping the old one as "<exe_path>.bak" (an older backup is replaced).
// The two names are swapped in one step, so the executable's name never
// stands empty (on a file system that cannot swap names, the old one is
// moved aside first, and back when the new one cannot take its place); the
// new file was flushed to disk before it got its name beside the
// executable, and the directory is flushed after the swap, so that a power
// loss cannot leave an empty executable behind either. A backup that fails
// after the swap is only a warning: the old executable stays at
// `next_path`.
core::Status InstallRelease(const std::string& exe_path, const std::string& next_path,
                            core::DiskSync& sync = core::SystemDiskSync());

}  // namespace runner::update
