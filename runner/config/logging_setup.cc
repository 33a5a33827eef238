// Routing the process logger to standard output and the rotating log file.

#include <memory>

#include "runner/config/config.h"
#include "core/osfile.h"
#include "core/path.h"
#include "runner/logging/console_sink.h"
#include "runner/logging/logger.h"
#include "runner/logging/rotating_file.h"

namespace runner::config {

std::string SetupTextLogger(std::string_view level) {
  std::optional<logging::Level> parsed = logging::ParseLevel(level);
  if (!parsed) {
    logging::Warn("Unknown log level '" + std::string(level) + "', defaulting to info");
    logging::Process().SetLevel(logging::Level::kInfo);
    return "info";
  }
  logging::Process().SetLevel(*parsed);
  return std::string(level);
}

core::Status Config::SetupLogging() {
  LogSettings s = log_settings;
  const LogSettings defaults = DefaultLogSettings();
  if (s.log_file.empty()) s.log_file = defaults.log_file;
  if (s.max_size_mb == 0) s.max_size_mb = defaults.max_size_mb;
  if (s.max_backups == 0) s.max_backups = defaults.max_backups;
  if (s.max_age_days == 0) s.max_age_days = defaults.max_age_days;
  if (s.level.empty()) s.level = defaults.level;

  s.level = SetupTextLogger(s.level);
  log_settings = s;

  std::string path = s.log_file;
  if (!path.starts_with('/')) {
    std::string dir = working_directory;
    if (dir.empty()) {
      auto cwd = core::CurrentDirectory();
      if (!cwd) return core::Fail(core::Wrap(cwd.error(), "failed to get working directory"));
      dir = *cwd;
    }
    std::string log_dir = core::JoinPath({dir, kLogDirName});
    if (auto st = core::CreateDirectories(log_dir, 0750); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to create log directory"));
    }
    path = core::JoinPath({log_dir, s.log_file});
  }

  auto file = std::make_shared<logging::RotatingFile>(logging::RotatingFileOptions{
      .filename = path,
      .max_size_mb = s.max_size_mb,
      .max_backups = s.max_backups,
      .max_age_days = s.max_age_days,
      .now = nullptr,
  });
  // Each sink on its own: a closed or broken standard output does not keep
  // the line from the file.
  logging::Process().SetSinks({logging::StdoutSink(), std::make_shared<logging::FileSink>(file)});

  logging::Debug("Log rotation configured: file=" + path + ", maxSize=" +
                 std::to_string(s.max_size_mb) + "MB, maxBackups=" + std::to_string(s.max_backups) +
                 ", maxAge=" + std::to_string(s.max_age_days) + " days");
  return core::Ok();
}

}  // namespace runner::config
