#include "runner/update/updater.h"

#include <unistd.h>

#include <algorithm>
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
      restart_([this](const std::string& path, const AppliedUpdate& applied) {
        return RestartOnTrial(path, {{std::string(kAppliedUpdateEnv), applied.Text()}},
                              Trial{.previous = path + ".bak",
                                    .marker = TrialMarker(path),
                                    .release = applied.Text(),
                                    .bound = trial_bound_,
                                    // The previous one was restarted into nothing.
                                    .rollback_env = {{std::string(kAppliedUpdateEnv), ""}}});
      }) {}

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
  // A trial's marker that names another build than this one outlived its
  // trial: the release ended before it had run, and this executable was
  // put back in its place. Said whatever the check finds, and only once.
  std::string marker;
  std::optional<AppliedUpdate> rolled_back = ReleaseOnTrial(&marker);
  const AppliedUpdate running{current_version_, current_branch_};
  if (rolled_back && rolled_back->Text() == running.Text()) rolled_back.reset();
  if (rolled_back) {
    logging::Warn("Rolled back the update to " + Shown(*rolled_back) +
                  ": it ended before its first successful poll; running " + Shown(running) +
                  " and not applying it again before the next check");
    ::unlink(marker.c_str());
  }
  auto update = CheckForUpdate(ctx);
  if (!update) return core::Fail(update.error());
  if (!*update) return core::Ok();
  auto names = [&](const std::optional<AppliedUpdate>& release) {
    return release && release->version == (*update)->version && release->branch == branch_;
  };
  if (names(rolled_back)) return core::Ok();
  if (names(applied)) {
    // The release was put in place and restarted into, and yet this is not
    // it: applying it again would only restart again.
    logging::Warn("Restarted into " + Shown(*applied) + " but running " + Shown(running) +
                  "; not applying it again before the next check");
    return core::Ok();
  }
  return SafeApplyUpdate(ctx, **update);
}

void Updater::KeepRelease() {
  if (kept_.exchange(true)) return;
  std::string marker;
  std::optional<AppliedUpdate> on_trial = ReleaseOnTrial(&marker);
  // Another build's trial is not this process's to end.
  if (!on_trial || on_trial->Text() != AppliedUpdate{current_version_, current_branch_}.Text()) {
    return;
  }
  ::unlink(marker.c_str());
}

std::optional<AppliedUpdate> Updater::ReleaseOnTrial(std::string* marker) const {
  auto exe = resolve_exe_();
  if (!exe) return std::nullopt;
  *marker = TrialMarker(*exe);
  // Only a file of the runner's own: nothing planted there is read.
  auto text = core::ReadOwnedFile(*marker);
  if (!text) return std::nullopt;
  return AppliedUpdate::Parse(core::TrimSpace(*text));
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
  auto exe = resolve_exe_();
  if (!exe) return core::Fail(core::Wrap(exe.error(), "failed to resolve executable path"));

  // Removed on every way out until it has been moved in.
  auto download = Download(ctx, core::DirName(*exe));
  if (!download) return core::Fail(download.error());
  const std::string& tmp = download->path();
  // The signature covers the bytes, not the version: a release published
  // out of order (or an older signed build served on purpose) must not be
  // installed as the announced one.
  auto reported = ReportedBuild(ctx, tmp);
  if (!reported) return core::Fail(reported.error());
  const AppliedUpdate announced{update.version, branch_};
  if (reported->version != announced.version || (forced_ && reported->branch != announced.branch)) {
    logging::Warn("downloaded executable reports version " + Shown(*reported) + ", expected " +
                  Shown(announced));
    return core::Ok();
  }
  logging::Info("Applying update");
  if (auto s = ApplyBinary(*exe, tmp, *disk_sync_); !s) return s;
  download->Release();

  logging::Info("Restarting into " + update.version);
  if (release_lock_ != nullptr) {
    if (auto s = release_lock_->Unlock(); !s) {
      return core::Fail(core::Wrap(s.error(), "failed to release runner lock before restart"));
    }
    lock_released_ = true;
  }
  return restart_(*exe, announced);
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

core::Status ApplyBinary(const std::string& exe_path, const std::string& tmp_path,
                         core::DiskSync& sync) {
  const std::string backup = exe_path + ".bak";
  if (auto s = core::Rename(exe_path, backup); !s) {
    return core::Fail(core::Wrap(s.error(), "failed to back up current binary"));
  }
  auto installed = core::RenameDurably(tmp_path, exe_path, sync);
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
