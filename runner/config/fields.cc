/*
 * Holds the tables that describe each configuration field and the generic passes that walk them to
 * fill, clear, compare and bound-check values. A pass picks the field through its row's member
 * pointer and handles it according to the field's type. Filling, clearing and comparing share one
 * walk over the rows that have a default, while the bound check reads the rows directly. The
 * tables are constant and shared; the passes change nothing but the record they are given. Nested
 * sections are not entered from the outer table, so each section needs its own call.
 */
#include "runner/config/fields.h"

#include <array>

namespace runner::config {

namespace {

using std::chrono::nanoseconds;

// The array size must match the number of rows: too many do not compile, but too few leave blank
// rows at the end with a null member pointer. Rows with an empty key are never stored in the file,
// and an omitted fallback means that the field has no default.
const std::array<Row<Config>, 16> kConfigRows{{
    {.key = "server", .shown = "Server", .field = &Config::server, .always_written = true},
    {.key = "", .shown = "NoDefaultLabels", .field = &Config::no_default_labels},
    {.key = "token", .shown = "Token", .field = &Config::token, .redacted = true},
    {.key = "", .shown = "PrivateKeyPath", .field = &Config::private_key_path},
    {.key = "", .shown = "PublicKeyPath", .field = &Config::public_key_path},
    {.key = "runner_id", .shown = "RunnerID", .field = &Config::runner_id},
    {.key = "organization_id", .shown = "OrganizationID", .field = &Config::organization_id},
    {.key = "working_directory", .shown = "WorkingDirectory", .field = &Config::working_directory},
    {.key = "", .shown = "Name", .field = &Config::name},
    {.key = "", .shown = "Labels", .field = &Config::labels},
    {.key = "skippolling", .shown = "SkipPolling", .field = &Config::skip_polling},
    {.key = "poll_timeout",
     .shown = "PollTimeout",
     .field = &Config::poll_timeout,
     .fallback = kDefaultPollTimeout},
    {.key = "request_timeout",
     .shown = "RequestTimeout",
     .field = &Config::request_timeout,
     .fallback = kDefaultRequestTimeout},
    {.key = "log_settings", .shown = "LogSettings", .field = &Config::log_settings},
    {.key = "execution_modes", .shown = "ExecutionModes", .field = &Config::execution_modes},
    {.key = "container_runtime", .shown = "ContainerRuntime", .field = &Config::container_runtime},
}};

// A zero count stands for its default here, so zero cannot be used to mean "none" or "unlimited"
// once the defaults are filled.
const std::array<Row<LogSettings>, 5> kLogSettingsRows{{
    {.key = "log_file",
     .shown = "LogFile",
     .field = &LogSettings::log_file,
     .fallback = kDefaultLogFile},
    {.key = "max_size_mb",
     .shown = "MaxSizeMB",
     .field = &LogSettings::max_size_mb,
     .fallback = kDefaultMaxSizeMB,
     .not_negative = true},
    {.key = "max_backups",
     .shown = "MaxBackups",
     .field = &LogSettings::max_backups,
     .fallback = kDefaultMaxBackups,
     .not_negative = true},
    {.key = "max_age_days",
     .shown = "MaxAgeDays",
     .field = &LogSettings::max_age_days,
     .fallback = kDefaultMaxAgeDays,
     .not_negative = true},
    {.key = "level", .shown = "Level", .field = &LogSettings::level, .fallback = kDefaultLevel},
}};

using Runtime = ContainerRuntimeConfig;

// List defaults are given as functions, since Default holds no list itself. The pull policy has no
// fallback, so an empty policy stays empty.
const std::array<Row<Runtime>, 11> kContainerRuntimeRows{{
    {.key = "socket_path", .shown = "SocketPath", .field = &Runtime::socket_path},
    {.key = "docker_config_dir", .shown = "DockerConfigDir", .field = &Runtime::docker_config_dir},
    {.key = "cleanup_timeout_seconds",
     .shown = "CleanupTimeout",
     .field = &Runtime::cleanup_timeout,
     .fallback = kDefaultCleanupTimeout,
     .not_negative = true},
    {.key = "stop_timeout_seconds",
     .shown = "StopTimeout",
     .field = &Runtime::stop_timeout,
     .fallback = kDefaultStopTimeout,
     .not_negative = true},
    {.key = "remove_timeout_seconds",
     .shown = "RemoveTimeout",
     .field = &Runtime::remove_timeout,
     .fallback = kDefaultRemoveTimeout,
     .not_negative = true},
    {.key = "image_pull_policy", .shown = "ImagePullPolicy", .field = &Runtime::image_pull_policy},
    {.key = "permission_fixer_image",
     .shown = "PermissionFixerImage",
     .field = &Runtime::permission_fixer_image,
     .fallback = kDefaultPermissionFixerImage},
    {.key = "dropped_capabilities",
     .shown = "DroppedCapabilities",
     .field = &Runtime::dropped_capabilities,
     .fallback = &DefaultDroppedCapabilities},
    {.key = "security_opts",
     .shown = "SecurityOpts",
     .field = &Runtime::security_opts,
     .fallback = &DefaultSecurityOpts},
    {.key = "extra_hosts", .shown = "ExtraHosts", .field = &Runtime::extra_hosts},
    {.key = "image_pull_timeout_seconds",
     .shown = "ImagePullTimeout",
     .field = &Runtime::image_pull_timeout,
     .fallback = kDefaultImagePullTimeout,
     .not_negative = true},
}};

// Calls `fn(value, fallback)` for each field of `r` whose row has a
// default, with the default as the field's type: a text, an int, a
// duration, or a list for an optional list.
template <class R, class Record, class Fn>
void ForEachDefaulted(std::span<const Row<R>> rows, Record& r, Fn fn) {
  // Record is a separate parameter from R so that it can be const, which lets HoldsDefaults use
  // the same walk as the passes that write.
  for (const Row<R>& row : rows) {
    // The lambda is compiled for each kind of member pointer. Booleans, plain lists and nested
    // sections match no branch and are passed over.
    std::visit(
        [&](auto member) {
          auto& value = r.*member;
          using Value = std::remove_cvref_t<decltype(value)>;
          // The fallback must have the kind that belongs to the field's type. Otherwise get_if
          // gives null and the field is skipped silently, just like one without a default.
          if constexpr (std::is_same_v<Value, std::string>) {
            if (auto* d = std::get_if<std::string_view>(&row.fallback)) fn(value, std::string(*d));
          } else if constexpr (std::is_same_v<Value, int>) {
            if (auto* d = std::get_if<int>(&row.fallback)) fn(value, *d);
          } else if constexpr (std::is_same_v<Value, nanoseconds>) {
            if (auto* d = std::get_if<nanoseconds>(&row.fallback)) fn(value, *d);
          } else if constexpr (std::is_same_v<Value, OptionalTextList>) {
            // The function is called on each walk and its list wrapped in an optional, so that it
            // can be compared with or assigned to the field directly.
            if (auto* d = std::get_if<TextList (*)()>(&row.fallback)) {
              fn(value, OptionalTextList((*d)()));
            }
          }
        },
        row.field);
  }
}

// Unset means equal to a value-initialized T: "", 0, 0ns or an absent list. A present empty list
// and a negative number both count as set.
template <class T>
bool IsUnset(const T& value) {
  return value == T{};
}

}  // namespace

// The span refers to the static table without copying it, so it stays usable after the call.
std::span<const Row<Config>> ConfigRows() { return kConfigRows; }
std::span<const Row<LogSettings>> LogSettingsRows() { return kLogSettingsRows; }
std::span<const Row<ContainerRuntimeConfig>> ContainerRuntimeRows() {
  return kContainerRuntimeRows;
}

// A stop timeout of 0 becomes 10, while 5 or -1 stays. An explicit zero cannot be told from an
// absent value, and a second call changes nothing further.
template <class R>
void FillDefaults(std::span<const Row<R>> rows, R& r) {
  ForEachDefaulted(rows, r, [](auto& value, const auto& fallback) {
    if (IsUnset(value)) value = fallback;
  });
}

// Undoes FillDefaults: a poll timeout of 55 s becomes 0, and filling again restores it. A default
// that was set explicitly is cleared too, but a present empty list is kept unless it equals the
// default.
template <class R>
void ClearDefaults(std::span<const Row<R>> rows, R& r) {
  ForEachDefaulted(rows, r, [](auto& value, const auto& fallback) {
    if (value == fallback) value = std::remove_cvref_t<decltype(value)>{};
  });
}

// An unfilled zero does not count as its default, so the answer depends on whether the defaults
// were filled first. The walk has no early exit; once `all` is false it stays false.
template <class R>
bool HoldsDefaults(std::span<const Row<R>> rows, const R& r) {
  bool all = true;
  ForEachDefaulted(
      rows, r, [&](const auto& value, const auto& fallback) { all = all && value == fallback; });
  return all;
}

// Stops at the first failure in row order: with max_size_mb at -5 and max_backups at -1, only
// max_size_mb is reported. Filling defaults does not hide such values, because it replaces zero
// and not negatives.
template <class R>
core::Status CheckBounds(std::span<const Row<R>> rows, const R& r) {
  for (const Row<R>& row : rows) {
    if (!row.not_negative) continue;
    // A row marked not_negative must point to an int field; for another type std::get throws
    // std::bad_variant_access.
    const int value = r.*std::get<int R::*>(row.field);
    if (value < 0) {
      return core::Fail(std::string(row.key) + " must be >= 0, got " + std::to_string(value));
    }
  }
  return core::Ok();
}

// The template bodies are in this source file, so other files link against these explicit
// instantiations. Using a pass with another record type needs a line here.
template void FillDefaults(std::span<const Row<Config>>, Config&);
template void FillDefaults(std::span<const Row<LogSettings>>, LogSettings&);
template void FillDefaults(std::span<const Row<ContainerRuntimeConfig>>, ContainerRuntimeConfig&);
template void ClearDefaults(std::span<const Row<Config>>, Config&);
template void ClearDefaults(std::span<const Row<LogSettings>>, LogSettings&);
template void ClearDefaults(std::span<const Row<ContainerRuntimeConfig>>, ContainerRuntimeConfig&);
// Fewer record types are listed for the comparison and the bound check; Config, for one, has no
// row with a bound.
template bool HoldsDefaults(std::span<const Row<LogSettings>>, const LogSettings&);
template core::Status CheckBounds(std::span<const Row<LogSettings>>, const LogSettings&);
template core::Status CheckBounds(std::span<const Row<ContainerRuntimeConfig>>,
                                  const ContainerRuntimeConfig&);

}  // namespace runner::config
