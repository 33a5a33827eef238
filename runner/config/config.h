// The runner's configuration record and its file config.yaml, the runner's
// RSA key pair, and the set-up of the process logger from the log settings.
//
// Load reads the file as it is; Validate checks it and fills the defaults;
// Save clears values equal to their defaults (on a copy) so the file holds
// only what differs from them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace runner::config {

// A server address containing this host name is a development server: the
// container executor then maps the name to the host inside job containers.
inline constexpr std::string_view kDevelopmentHost = "dev.tollmarsh.internal";

inline constexpr std::chrono::nanoseconds kDefaultPollTimeout = std::chrono::seconds(55);
inline constexpr std::chrono::nanoseconds kDefaultRequestTimeout = std::chrono::seconds(30);

struct LogSettings {
  std::string log_file;  // relative to <working dir>/varn-runner-log unless absolute
  int max_size_mb = 0;   // megabytes of 1,048,576 bytes
  int max_backups = 0;
  int max_age_days = 0;
  std::string level;

  bool IsEmpty() const { return *this == LogSettings{}; }
  friend bool operator==(const LogSettings&, const LogSettings&) = default;

  // Refuses a negative size, count or age; zero stands for the default.
  core::Status Validate() const;
};

// "varn-runner.log", 100 MB, 3 backups, 28 days, "info".
LogSettings DefaultLogSettings();
inline constexpr std::string_view kDefaultLogFile = "varn-runner.log";
inline constexpr int kDefaultMaxSizeMB = 100;
inline constexpr int kDefaultMaxBackups = 3;
inline constexpr int kDefaultMaxAgeDays = 28;
inline constexpr std::string_view kDefaultLevel = "info";

// The container engine settings, read by the container executor.
struct ContainerRuntimeConfig {
  std::string socket_path;  // empty: run uses /var/run/docker.sock
  std::string docker_config_dir;
  int cleanup_timeout = 0;        // seconds
  int stop_timeout = 0;           // seconds
  int remove_timeout = 0;         // seconds
  std::string image_pull_policy;  // "", "Always", "IfNotPresent" or "Never"
  std::string permission_fixer_image;
  // Absent and empty differ: an explicitly empty list drops nothing.
  std::optional<std::vector<std::string>> dropped_capabilities;
  std::optional<std::vector<std::string>> security_opts;
  std::vector<std::string> extra_hosts;  // each "hostname:address"
  int image_pull_timeout = 0;            // seconds, at least 0

  bool IsEmpty() const { return *this == ContainerRuntimeConfig{}; }
  friend bool operator==(const ContainerRuntimeConfig&, const ContainerRuntimeConfig&) = default;

  // Checks the section and fills its defaults in place.
  core::Status Validate();
};

std::vector<std::string> DefaultDroppedCapabilities();  // ["NET_RAW"]
std::vector<std::string> DefaultSecurityOpts();         // ["no-new-privileges:true"]
inline constexpr std::string_view kDefaultPermissionFixerImage = "busybox:1.38.0";
inline constexpr int kDefaultCleanupTimeout = 60;
inline constexpr int kDefaultStopTimeout = 10;
inline constexpr int kDefaultRemoveTimeout = 30;
inline constexpr int kDefaultImagePullTimeout = 600;

struct Config {
  std::string server;
  bool no_default_labels = false;  // not stored
  std::string token;               // the registration token while configure runs
  std::string private_key_path;    // not stored
  std::string public_key_path;     // not stored
  std::string runner_id;
  std::string organization_id;
  std::string working_directory;
  std::string name;                 // not stored
  std::vector<std::string> labels;  // not stored
  bool skip_polling = false;
  std::chrono::nanoseconds poll_timeout{0};     // stored only; the client's is fixed
  std::chrono::nanoseconds request_timeout{0};  // stored only; the client's is fixed
  LogSettings log_settings;
  std::vector<std::string> execution_modes;
  ContainerRuntimeConfig container_runtime;

  friend bool operator==(const Config&, const Config&) = default;

  // Checks the record and completes it in place: defaults, the working
  // directory made absolute, the key paths. The first failure ends it.
  // Nothing outside the record is touched: the working directory is made
  // by the commands that work in it (workdir::Create).
  core::Status Validate();

  // Writes config.yaml into the working directory, without the values that
  // equal their defaults.
  core::Status Save() const;

  // A new RSA-4096 key pair written to the working directory; sets the key
  // paths. Needs a validated record.
  core::Status GenerateKeyPair();
  // The public key file's PEM text.
  core::Result<std::string> ReadPublicKey() const;
  // The private key file's bytes.
  core::Result<std::string> ReadPrivateKey() const;

  bool IsDevelopmentServer() const;

  // Completes the log settings from their defaults, applies the level and
  // routes the process logger to standard output and the rotating log file.
  core::Status SetupLogging();
};

// Validate of a record that Load read from `directory`: a failure names the
// file.
core::Status ValidateLoaded(Config& c, std::string_view directory);

// <directory>/config.yaml; an empty directory means the current one.
core::Result<std::string> GetConfigPath(std::string_view directory);

// Reads config.yaml of `directory` without validating it. `root_command` is
// the program's command name, which the "not found" message tells the
// operator to run.
core::Result<Config> Load(std::string_view directory, std::string_view root_command);

// The error Load returns when the file does not exist (test with Is).
const core::Error& ConfigNotFound();

// The host name: the runner's default name.
core::Result<std::string> GenerateDefaultName();

// `labels` followed by "os:<os>" and "arch:<arch>" of the build target.
std::vector<std::string> AddSystemLabels(std::vector<std::string> labels);

// Applies a level name to the process logger and returns the name in effect:
// an unknown name warns and becomes "info".
std::string SetupTextLogger(std::string_view level);

}  // namespace runner::config
