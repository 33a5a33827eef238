/*
 * Checks a configuration record and completes it in place, so that later code finds an absolute
 * working directory, key paths and defaults instead of blanks. The top-level check runs first and
 * then hands over to the log and container sections, whose errors are wrapped with the section's
 * name. Smaller helpers find the configuration file, the host name and the labels of the build
 * target.
 */
#include "runner/config/config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/osfile.h"
#include "core/path.h"
#include "core/text.h"
#include "runner/config/fields.h"
#include "runner/workdir/workdir.h"

namespace runner::config {

namespace {

#if defined(__linux__)
constexpr std::string_view kTargetOs = "linux";
#else
#error "unsupported target operating system"
#endif

#if defined(__x86_64__)
constexpr std::string_view kTargetArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kTargetArch = "arm64";
#else
#error "unsupported target architecture"
#endif

core::Status ValidateExtraHost(const std::string& entry) {
  // The first colon ends the host name, so an address may hold colons itself: "v6:2001:db8::1"
  // splits into "v6" and "2001:db8::1". The address is only required to be non-empty; its form is
  // not checked.
  size_t colon = entry.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size()) {
    return core::Fail("invalid extra_hosts entry " + core::Quote(entry) +
                      ": must be of the form \"hostname:address\"");
  }
  return core::Ok();
}

}  // namespace

// A count, size, age or time-out below zero means nothing the runner could
// do (a log file of -5 MB refuses every line); zero stands for the default.
core::Status LogSettings::Validate() const { return CheckBounds(LogSettingsRows(), *this); }

LogSettings DefaultLogSettings() {
  LogSettings s;
  FillDefaults(LogSettingsRows(), s);
  return s;
}

std::vector<std::string> DefaultDroppedCapabilities() { return {"NET_RAW"}; }
std::vector<std::string> DefaultSecurityOpts() { return {"no-new-privileges:true"}; }

core::Status ContainerRuntimeConfig::Validate() {
  if (!image_pull_policy.empty() && image_pull_policy != "Always" &&
      image_pull_policy != "IfNotPresent" && image_pull_policy != "Never") {
    return core::Fail("invalid image_pull_policy " + core::Quote(image_pull_policy) +
                      ": must be one of Always, IfNotPresent, Never");
  }
  // Bounds are checked on the values as given, before the defaults go in; a stop_timeout left at
  // zero then becomes 10. An optional list that is present but empty keeps its emptiness.
  if (auto st = CheckBounds(ContainerRuntimeRows(), *this); !st) return st;
  FillDefaults(ContainerRuntimeRows(), *this);
  for (const std::string& entry : extra_hosts) {
    if (auto st = ValidateExtraHost(entry); !st) return st;
  }
  return core::Ok();
}

// Each step edits the record directly, so a failure in a later section leaves the earlier changes
// in place, such as the shortened server address.
core::Status Config::Validate() {
  if (server.empty()) return core::Fail("server address is required");
  if (!server.starts_with("http://") && !server.starts_with("https://")) {
    return core::Fail("server must be an HTTP or HTTPS URL (got: " + server + ")");
  }
  FillDefaults(ConfigRows(), *this);
  if (server.ends_with('/')) server.pop_back();

  if (working_directory.empty()) {
    auto cwd = core::CurrentDirectory();
    if (!cwd) return core::Fail(core::Wrap(cwd.error(), "failed to get config directory"));
    working_directory = *cwd;
  }
  // With /srv as the current directory, "runs/../work" becomes "/srv/work". An absolute path is
  // only tidied, without asking for the current directory.
  if (!working_directory.starts_with('/')) {
    auto cwd = core::CurrentDirectory();
    if (!cwd) {
      return core::Fail(
          core::Wrap(cwd.error(), "failed to resolve absolute path for working directory"));
    }
    working_directory = core::JoinPath({*cwd, working_directory});
  } else {
    working_directory = core::CleanPath(working_directory);
  }
  // These replace any key paths already set, including the relative ones that Load derives from a
  // relative working directory.
  private_key_path = core::JoinPath({working_directory, workdir::kPrivateKeyFileName});
  public_key_path = core::JoinPath({working_directory, workdir::kPublicKeyFileName});
  // A section's own messages name its keys; the section completes their
  // path.
  if (auto st = log_settings.Validate(); !st)
    return core::Fail(core::Wrap(st.error(), "log_settings"));
  if (auto st = container_runtime.Validate(); !st) {
    return core::Fail(core::Wrap(st.error(), "container_runtime"));
  }
  return core::Ok();
}

core::Status ValidateLoaded(Config& c, std::string_view directory) {
  auto st = c.Validate();
  if (st) return st;
  // If the path itself cannot be determined, the validation error is returned without a file name.
  auto path = GetConfigPath(directory);
  return core::Fail(path ? core::Wrap(st.error(), *path) : st.error());
}

bool Config::IsDevelopmentServer() const {
  return server.find(kDevelopmentHost) != std::string::npos;
}

core::Result<std::string> GetConfigPath(std::string_view directory) {
  if (directory.empty()) {
    auto cwd = core::CurrentDirectory();
    if (!cwd) return core::Fail(cwd.error());
    return core::JoinPath({*cwd, workdir::kConfigFileName});
  }
  return core::JoinPath({directory, workdir::kConfigFileName});
}

core::Result<std::string> GenerateDefaultName() {
  // The zeroed buffer's last byte is kept out of the call, so the text read from it always ends.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    return core::Fail(
        core::Wrap(core::OsError("gethostname", "", errno), "failed to get hostname"));
  }
  return std::string(host);
}

std::vector<std::string> AddSystemLabels(std::vector<std::string> labels) {
  labels.push_back("os:" + std::string(kTargetOs));
  labels.push_back("arch:" + std::string(kTargetArch));
  return labels;
}

}  // namespace runner::config
