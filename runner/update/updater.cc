#include "runner/update/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "core/duration.h"
#include "core/osfile.h"
#include "core/owned_file.h"
#include "core/path.h"
#include "core/text.h"
#include "runner/httpclient/user_agent.h"
#include "runner/logging/logger.h"
#include "runner/signature/release_settings.h"
#include "runner/signature/verifier.h"
#include "runner/spawn/spawn.h"
#include "runner/update/release_version.h"
#include "runner/update/restart.h"
#include "runner/version/build_settings.h"

namespace runner::update {
namespace {

std::string ReleaseSuffix(const PendingUpdate& update) {
  return update.released_at.empty() ? "" : " (released " + update.released_at + ")";
}

// Keeps the first bytes a process prints and drops the rest, so a chatty
// executable neither blocks on its pipe nor fills memory.
spawn::Sink CappedInto(std::string& text) {
  return [&text](std::string_view piece) {
    constexpr size_t kLimit = size_t{64} * 1024;
    text.append(piece.substr(0, std::min(piece.size(), kLimit - std::min(kLimit, text.size()))));
    return core::Ok();
  };
}

// The value of the line "<label> : <value>" that the `version` command
// prints; empty when there is none.
std::string VersionField(std::string_view text, std::string_view label) {
  for (const std::string& line : core::SplitString(text, '\n')) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (core::TrimSpace(std::string_view(line).substr(0, colon)) == label) {
      return std::string(core::TrimSpace(std::string_view(line).substr(colon + 1)));
    }
  }
  return "";
}

}  // namespace

std::string AppliedUpdate::Text() const { return version + " " + branch; }

std::optional<AppliedUpdate> AppliedUpdate::Parse(std::string_view text) {
  const size_t space = text.find(' ');
  if (space == std::string_view::npos || space == 0 || space + 1 == text.size()) {
    return std::nullopt;
  }
  return AppliedUpdate{std::string(text.substr(0, space)), std::string(text.substr(space + 1))};
}

std::optional<AppliedUpdate> AppliedUpdateFromEnvironment() {
  const char* text = std::getenv(std::string(kAppliedUpdateEnv).c_str());
  if (text == nullptr) return std::nullopt;
  return AppliedUpdate::Parse(text);
}

Updater::Updater(core::Clock& clock, Settings settings)
    : current_version_(std::move(settings.current_version)),
      current_branch_(std::move(settings.current_branch)),
      branch_(settings.forced_branch.empty() ? current_branch_ : settings.forced_branch),
      forced_(!settings.forced_branch.empty()),
      binary_name_(std::move(settings.binary_name)),
      base_url_(std::move(settings.base_url)),
      public_key_pem_(settings.public_key_pem.empty() ? std::string(signature::kUpdatePublicKeyPem)
                                                      : std::move(settings.public_key_pem)),
      transport_(settings.transport ? std::move(settings.transport)
                                    : httpclient::RunnerTransport()),
      clock_(clock),
      disk_sync_(settings.disk_sync ? settings.disk_sync : &core::SystemDiskSync()),
      release_lock_(settings.release_lock),
      check_only_(settings.check_only),
      just_applied_(std::move(settings.just_applied)),
      resolve_exe_(ResolveExecutablePath),
      restart_([](const std::string& path, const AppliedUpdate& applied) {
        return Restart(path, {{std::string(kAppliedUpdateEnv), applied.Text()}});
      }) {}

ReleaseFiles ReleaseFiles::Of(const std::string& running) {
  ReleaseFiles files;
  files.on_trial = running.ends_with(kNextSuffix);
  files.installed =
      files.on_trial ? running.substr(0, running.size() - kNextSuffix.size()) : running;
  files.next = files.installed + std::string(kNextSuffix);
  files.note = files.installed + std::string(kTrialSuffix);
  files.backup = files.installed + ".bak";
  return files;
}

Settings BuildSettings() {
  Settings settings;
  settings.current_version = std::string(version::kAppVersion);
  settings.current_branch = std::string(version::kAppBranch);
  if (const char* forced = std::getenv(std::string(kForceBranchEnv).c_str())) {
    settings.forced_branch = forced;
  }
  settings.binary_name = std::string(version::kBinaryName);
  settings.base_url = std::string(signature::kReleaseServer) + std::string(kReleasesPath);
  settings.just_applied = AppliedUpdateFromEnvironment();
  return settings;
}

std::chrono::nanoseconds Updater::CheckInterval() const {
  if (branch_ == "main") return kMainCheckInterval;
  return kCheckInterval;
}

bool Updater::ShouldCheck() const { return forced_ || IsReleaseVersion(current_version_); }

bool Updater::AlreadyCurrent(std::string_view remote) const {
  if (forced_) return remote == current_version_ && branch_ == current_branch_;
  return CompareReleaseVersions(remote, current_version_) <= 0;
}

std::string Updater::VersionUrl() const { return base_url_ + "/" + branch_ + "/version.txt"; }

std::string Updater::BinaryUrl() const {
  return base_url_ + "/" + branch_ + "/linux/amd64/" + binary_name_;
}

core::Result<Updater::RemoteVersion> Updater::FetchRemoteVersion(const core::Context& ctx) {
  const std::string url = VersionUrl();
  std::string body;
  std::optional<int> status;
  std::optional<std::string> last_modified;
  bool oversized = false;
  // Tells our own reasons for ending the exchange from the transport's.
  const core::Error kStopped = core::Error::New("version read stopped");

  httpclient::Request request;
  request.method = "GET";
  request.url = url;
  request.timeout = kRequestTimeout;
  // Streamed, so neither an error page nor an oversized file is read whole.
  request.on_body = [&](const httpclient::Response& head, std::string_view piece) -> core::Status {
    status = head.status;
    last_modified = head.Header("Last-Modified");
    if (head.status != 200) return core::Fail(kStopped);
    size_t room = kMaxVersionFileSize + 1 - body.size();
    body.append(piece.substr(0, std::min(room, piece.size())));
    if (body.size() > kMaxVersionFileSize) {
      oversized = true;
      return core::Fail(kStopped);
    }
    return core::Ok();
  };
  auto response = transport_->RoundTrip(ctx, request);
  if (response && !status) {
    status = response->status;
    last_modified = response->Header("Last-Modified");
  }
  if (!response && !response.error().Is(kStopped)) {
    if (status) return core::Fail(core::Wrap(response.error(), "failed to read version"));
    return core::Fail(core::Wrap(response.error(), "failed to fetch version"));
  }
  if (*status != 200) {
    return core::Fail("failed to fetch version from " + url + ": HTTP " + std::to_string(*status));
  }
  if (oversized) {
    return core::Fail("version.txt exceeds maximum size (" + std::to_string(kMaxVersionFileSize) +
                      " bytes)");
  }
  std::string version(core::TrimSpace(body));
  if (!IsReleaseVersion(version)) {
    return core::Fail("published version " + core::Quote(version) + " is not a release version");
  }
  return RemoteVersion{std::move(version), last_modified.value_or("")};
}

core::Result<std::optional<PendingUpdate>> Updater::CheckForUpdate(const core::Context& ctx) {
  if (!ShouldCheck()) {
    logging::Info("Skipping update check for version " + core::Quote(current_version_));
    return std::nullopt;
  }
  logging::Info("Checking for updates (" + branch_ + " channel)");
  auto remote = FetchRemoteVersion(ctx);
  if (!remote) return core::Fail(remote.error());
  if (AlreadyCurrent(remote->version)) {
    logging::Info("Already up to date");
    return std::nullopt;
  }
  return PendingUpdate{std::move(remote->version), std::move(remote->last_modified)};
}

std::string Updater::Shown(const AppliedUpdate& build) const {
  // On a forced channel the branch counts as much as the version.
  return forced_ ? build.version + " (" + build.branch + ")" : build.version;
}

core::Status Updater::CheckAndApply(const core::Context& ctx) {
  // Only the first check after the restart: later ones may try again.
  const std::optional<AppliedUpdate> applied = std::exchange(just_applied_, std::nullopt);
  // A failed trial's executable is of no more use.
  if (FailedTrial() && !check_only_) {
    if (auto files = Files()) (void)RemoveDurably(files->next);
  }
  auto update = CheckForUpdate(ctx);
  if (!update) return core::Fail(update.error());
  if (!*update) return core::Ok();
  if (SkipsFailedRelease(**update)) return core::Ok();
  if (applied && applied->version == (*update)->version && applied->branch == branch_) {
    // The release was put in place and restarted into, and yet this is not
    // it: applying it again would only restart again.
    logging::Warn("Restarted into " + Shown(*applied) + " but running " +
                  Shown(AppliedUpdate{current_version_, current_branch_}) +
                  "; not applying it again before the next check");
    return core::Ok();
  }
  return SafeApplyUpdate(ctx, **update);
}

void Updater::KeepRelease() {
  if (kept_.exchange(true)) return;
  auto files = Files();
  if (!files || !files->on_trial) return;
  // Only the trial of this build: another one is not this process's to end.
  auto text = core::ReadOwnedFile(files->note);
  if (!text) return;
  const std::optional<AppliedUpdate> on_trial = AppliedUpdate::Parse(core::TrimSpace(*text));
  if (!on_trial || on_trial->Text() != AppliedUpdate{current_version_, current_branch_}.Text()) {
    return;
  }
  // Killed before the rename, the previous executable starts next and
  // skips this release; after it, this release starts and removes the note.
  if (auto s = InstallRelease(files->installed, files->next, *disk_sync_); !s) {
    logging::Warn(s.error().Message());
    return;
  }
  if (auto s = RemoveDurably(files->note); !s) logging::Warn(s.error().Message());
}

core::Result<ReleaseFiles> Updater::Files() const {
  auto exe = resolve_exe_();
  if (!exe) return core::Fail(exe.error());
  return ReleaseFiles::Of(*exe);
}

std::optional<AppliedUpdate> Updater::FailedTrial() {
  auto files = Files();
  if (!files || files->on_trial) return std::nullopt;
  // Only a file of the runner's own: nothing planted there is read.
  auto text = core::ReadOwnedFile(files->note);
  if (!text) return std::nullopt;
  std::optional<AppliedUpdate> named = AppliedUpdate::Parse(core::TrimSpace(*text));
  if (named && named->Text() == AppliedUpdate{current_version_, current_branch_}.Text()) {
    // The release was installed after its first poll; the process was
    // killed before it removed the note (and maybe before the previous
    // executable, swapped to ".next", became the ".bak").
    if (!check_only_) {
      if (::access(files->next.c_str(), F_OK) == 0) (void)core::Rename(files->next, files->backup);
      (void)RemoveDurably(files->note);
    }
    return std::nullopt;
  }
  return named;
}

bool Updater::SkipsFailedRelease(const PendingUpdate& update) {
  const std::optional<AppliedUpdate> failed = FailedTrial();
  if (!failed || failed->version != update.version || failed->branch != branch_) return false;
  logging::Warn("Not applying the update to " + Shown(*failed) +
                ": it ended before its first successful poll; running " +
                Shown(AppliedUpdate{current_version_, current_branch_}) +
                " until a newer release is announced");
  return true;
}

core::Status Updater::RemoveDurably(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return core::Ok();
    return core::Fail(core::OsError("remove", path, errno));
  }
  return disk_sync_->Sync(core::DirName(path));
}

void Updater::RunPeriodicChecks(const core::Context& ctx) {
  const std::chrono::nanoseconds interval = CheckInterval();
  while (!ctx.Done()) {
    if (!clock_.SleepFor(ctx, interval)) return;
    CheckAndRecordPending(ctx);
  }
}

void Updater::CheckAndRecordPending(const core::Context& ctx) {
  try {
    auto update = CheckForUpdate(ctx);
    if (!update) {
      logging::Debug("Periodic update check failed", {{"error", update.error().Message()}});
      return;
    }
    if (!*update) return;
    if (SkipsFailedRelease(**update)) return;
    auto pending = std::make_shared<const PendingUpdate>(std::move(**update));
    pending_.store(pending);
    logging::Warn("Newer version available: " + pending->version + ReleaseSuffix(*pending) +
                  " (current " + current_version_ + ")");
  } catch (const std::exception& e) {
    logging::Warn(std::string("Periodic update check panicked, continuing: ") + e.what());
  } catch (...) {
    logging::Warn("Periodic update check panicked, continuing: unknown exception");
  }
}

core::Status Updater::TryApplyPending(const core::Context& ctx) {
  std::shared_ptr<const PendingUpdate> update = pending_.exchange(nullptr);
  if (!update) return core::Ok();
  return SafeApplyUpdate(ctx, *update);
}

core::Status Updater::SafeApplyUpdate(const core::Context& ctx, const PendingUpdate& update) {
  std::string what;
  try {
    return ApplyUpdate(ctx, update);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  logging::Warn("Applying update panicked, continuing with current version: " + what);
  return core::Fail("apply pending update panicked: " + what);
}

core::Status Updater::ApplyUpdate(const core::Context& ctx, const PendingUpdate& update) {
  lock_released_ = false;
  if (check_only_) {
    logging::Warn("Newer version available: " + update.version + ReleaseSuffix(update) +
                  " (current " + current_version_ +
                  "). Remove --disable-updates to enable automatic updates.");
    return core::Ok();
  }
  logging::Info("Newer version available: " + update.version + " (current " + current_version_ +
                "), downloading");
  auto files = Files();
  if (!files) return core::Fail(core::Wrap(files.error(), "failed to resolve executable path"));
  const AppliedUpdate announced{update.version, branch_};

  const auto stopped = [&] {
    logging::Info("Not restarting into " + update.version +
                  ": the runner is stopping; the release stays ready for the next start");
    return core::Ok();
  };
  // The executable the service manager starts stays as it is: the release
  // runs its trial from beside it.
  if (ReadyAt(ctx, files->next, announced)) {
    logging::Info("Applying update");
  } else {
    // Removed on every way out until it has been moved to its place.
    auto download = Download(ctx, core::DirName(files->installed));
    if (!download) return core::Fail(download.error());
    logging::Info("Applying update");
    if (auto s = core::RenameDurably(download->path(), files->next, *disk_sync_); !s) {
      return core::Fail(core::Wrap(s.error(), "failed to install update"));
    }
    download->Release();
    // The signature covers the bytes, not the version: a release published
    // out of order (or an older signed build served on purpose) must not be
    // installed as the announced one.
    auto reported = ReportedBuild(ctx, files->next);
    // Verified, and asked again before it is used.
    if (!reported && ctx.Done()) return stopped();
    if (!reported) {
      (void)RemoveDurably(files->next);
      return core::Fail(reported.error());
    }
    if (reported->version != announced.version ||
        (forced_ && reported->branch != announced.branch)) {
      (void)RemoveDurably(files->next);
      logging::Warn("downloaded executable reports version " + Shown(*reported) + ", expected " +
                    Shown(announced));
      return core::Ok();
    }
  }
  // A stop asked for until here ends the runner as any stop does; the
  // verified release waits beside the executable for the next start.
  if (ctx.Done()) return stopped();
  // From the note on, any end of the process before the release's first
  // answered poll is its failure: whoever starts next skips it.
  if (auto s = core::WriteFileReplacing(files->note, announced.Text() + "\n", 0600); !s) {
    return core::Fail(core::Wrap(s.error(), "failed to install update"));
  }
  logging::Info("Restarting into " + update.version);
  if (release_lock_ != nullptr) {
    if (auto s = release_lock_->Unlock(); !s) {
      (void)RemoveDurably(files->note);
      return core::Fail(core::Wrap(s.error(), "failed to release runner lock before restart"));
    }
    lock_released_ = true;
  }
  core::Status restarted = restart_(files->next, announced);
  // Not restarted: the trial never began.
  if (!restarted) (void)RemoveDurably(files->note);
  return restarted;
}

bool Updater::ReadyAt(const core::Context& ctx, const std::string& next,
                      const AppliedUpdate& announced) {
  // Only a file of the runner's own, the one an earlier apply verified and
  // put there.
  auto owned = core::OpenOwnedFile(next, O_RDONLY);
  if (!owned) return false;
  auto reported = ReportedBuild(ctx, next);
  return reported && reported->version == announced.version &&
         (!forced_ || reported->branch == announced.branch);
}

core::Result<core::StagingFile> Updater::Download(const core::Context& ctx,
                                                  const std::string& dir) {
  const std::string url = BinaryUrl();
  logging::Info("Downloading and verifying binary from " + url);
  signature::Verifier verifier(transport_, kRequestTimeout, public_key_pem_);
  return verifier.DownloadExecutable(ctx, url, dir, binary_name_ + ".update");
}

core::Result<AppliedUpdate> Updater::ReportedBuild(const core::Context& ctx,
                                                   const std::string& path) {
  const std::string failed = "failed to ask the downloaded executable for its version";
  std::string out;
  spawn::Options options;
  options.argv = {path, "version"};
  // Nothing of the runner's environment: the answer depends on the build.
  options.env = {};
  options.stdout_to = spawn::Output::Pipe();
  core::CancelableContext probe = core::WithTimeout(ctx, version_probe_timeout_);
  auto child = spawn::Start(probe.ctx, options);
  if (!child) {
    probe.cancel();
    return core::Fail(core::Wrap(child.error(), failed));
  }
  spawn::Communicated ran = child->Communicate(probe.ctx, {.stdout_sink = CappedInto(out)});
  const bool timed_out = probe.ctx.Done() && !ctx.Done();
  probe.cancel();
  if (auto s = ctx.Check(); !s) return core::Fail(core::Wrap(s.error(), failed));
  if (timed_out) {
    return core::Fail(failed + ": no answer within " +
                      core::FormatDuration(version_probe_timeout_));
  }
  if (ran.stdout_error) return core::Fail(core::Wrap(*ran.stdout_error, failed));
  if (!ran.ended) return core::Fail(core::Wrap(ran.ended.error(), failed));
  const spawn::Ended& ended = *ran.ended;
  if (ended.exit_code != 0) {
    return core::Fail(failed + (ended.exit_code < 0
                                    ? ": ended by a signal"
                                    : ": exit status " + std::to_string(ended.exit_code)));
  }
  AppliedUpdate build{VersionField(out, "Version"), VersionField(out, "Branch")};
  if (build.version.empty()) return core::Fail(failed + ": no version in its output");
  return build;
}

core::Status InstallRelease(const std::string& exe_path, const std::string& next_path,
                            core::DiskSync& sync) {
  const std::string backup = exe_path + ".bak";
  const std::string dir = core::DirName(exe_path);
  // One step that swaps the two names: the executable's never stands empty,
  // and it needs no more right than the directory's (a hard link of a file
  // of another owner may be refused).
  if (::renameat2(AT_FDCWD, next_path.c_str(), AT_FDCWD, exe_path.c_str(), RENAME_EXCHANGE) == 0) {
    if (auto s = sync.Sync(dir); !s)
      return core::Fail(core::Wrap(s.error(), "failed to install update"));
    if (auto s = core::Rename(next_path, backup); !s) {
      // Installed all the same; the previous executable stays as ".next".
      logging::Warn(core::Wrap(s.error(), "failed to back up current binary").Message());
      return core::Ok();
    }
    return sync.Sync(dir);
  }
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) {
    return core::Fail(
        core::Wrap(core::OsError("rename", next_path, err), "failed to install update"));
  }
  // A file system that cannot swap names: the previous executable is moved
  // aside first, and put back when the new one cannot take its place.
  if (auto s = core::Rename(exe_path, backup); !s) {
    return core::Fail(core::Wrap(s.error(), "failed to back up current binary"));
  }
  auto installed = core::RenameDurably(next_path, exe_path, sync);
  if (installed) return core::Ok();
  if (auto restored = core::Rename(backup, exe_path); !restored) {
    return core::Fail(core::Error::Wrapped(
        "failed to install update (" + installed.error().Message() +
            ") and failed to restore original binary: " + restored.error().Message(),
        restored.error()));
  }
  return core::Fail(core::Wrap(installed.error(), "failed to install update"));
}

}  // namespace runner::update
