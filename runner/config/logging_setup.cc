// Routing the process logger to standard output and the rotating log file.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/osfile.h"
#include "core/owned_file.h"
#include "core/path.h"
#include "core/text.h"
#include "runner/config/config.h"
#include "runner/config/fields.h"
#include "runner/logging/console_sink.h"
#include "runner/logging/logger.h"
#include "runner/logging/rotating_file.h"
#include "runner/workdir/workdir.h"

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

namespace {

// The directory of the log file `log_file` (relative to "varn-runner-log")
// below the working directory `dir`, opened as one of the runner's own:
// varn-runner-log and every directory of the setting below it are made
// when missing, never reached through a link, and anything there that is
// not a directory of this user's that only they may write to is moved
// aside, which standard error says.
core::Result<core::UniqueFd> OpenLogDirectory(const std::string& dir, const std::string& log_file) {
  if (auto st = core::CreateDirectories(dir, 0750); !st) return core::Fail(st.error());
  core::UniqueFd current(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.ok()) return core::Fail(core::OsError("open", dir, errno));
  std::vector<std::string> names{std::string(workdir::kLogDirName)};
  const std::string sub = core::DirName(core::CleanPath(log_file));
  if (sub != ".") {
    for (std::string& part : core::SplitString(sub, '/')) names.push_back(std::move(part));
  }
  std::string shown = dir;
  for (const std::string& name : names) {
    shown = core::JoinPath({shown, name});
    // A setting that climbs out of the log directory is the operator's to
    // make: it is followed as written.
    if (name == "..") {
      core::UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!up.ok()) return core::Fail(core::OsError("open", shown, errno));
      current = std::move(up);
      continue;
    }
    auto owned = core::OpenOwnedDirectoryAt(current.get(), name, 0750, shown);
    if (!owned) return core::Fail(owned.error());
    if (!owned->moved_aside_to.empty()) {
      logging::WriteNoSigpipe(
          STDERR_FILENO, "Log directory " + shown + " was not the runner's own (" + owned->why +
                             "); moved it aside to " + owned->moved_aside_to + "\n");
    }
    current = std::move(owned->fd);
  }
  return current;
}

}  // namespace

core::Status Config::SetupLogging() {
  // `delete` sets up logging before it validates: a negative setting is
  // refused here too rather than handed to the log file.
  if (auto st = log_settings.Validate(); !st)
    return core::Fail(core::Wrap(st.error(), "log_settings"));
  LogSettings s = log_settings;
  FillDefaults(LogSettingsRows(), s);

  s.level = SetupTextLogger(s.level);
  log_settings = s;

  std::string path = s.log_file;
  std::shared_ptr<const core::UniqueFd> directory;
  if (!path.starts_with('/')) {
    std::string dir = working_directory;
    if (dir.empty()) {
      auto cwd = core::CurrentDirectory();
      if (!cwd) return core::Fail(core::Wrap(cwd.error(), "failed to get working directory"));
      dir = *cwd;
    }
    auto opened = OpenLogDirectory(dir, s.log_file);
    if (!opened) return core::Fail(core::Wrap(opened.error(), "failed to create log directory"));
    directory = std::make_shared<const core::UniqueFd>(std::move(*opened));
    path = core::JoinPath({dir, workdir::kLogDirName, s.log_file});
  }

  auto file = std::make_shared<logging::RotatingFile>(
      logging::RotatingFileOptions{
          .filename = path,
          .directory = std::move(directory),
          .max_size_mb = s.max_size_mb,
          .max_backups = s.max_backups,
          .max_age_days = s.max_age_days,
      },
      logging::Process().clock());
  // Each sink on its own: a closed or broken standard output does not keep
  // the line from the file.
  logging::Process().SetSinks({logging::StdoutSink(), std::make_shared<logging::FileSink>(file)});

  logging::Debug("Log rotation configured: file=" + path + ", maxSize=" +
                 std::to_string(s.max_size_mb) + "MB, maxBackups=" + std::to_string(s.max_backups) +
                 ", maxAge=" + std::to_string(s.max_age_days) + " days");
  return core::Ok();
}

}  // namespace runner::config
