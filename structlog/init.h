// The library's start-up: its settings, the process-wide console logger and
// the event cache, and a file logger as soon as a log directory is set.
//
// StartUp, in order: the program's name from the first program argument,
// the settings log.level and its alias logging.level ("info"), log.filepath
// (empty) and log.format ("human"), Initialize with the program's name, then
// log.cache_lines (1000). Initialize makes a new event cache, installs a
// console logger (named after the program, at log.level, one sink "console"
// on standard output) and, when log.filepath names a directory, adds a JSON
// file sink "<name>.log" there to the process-wide logger. With no directory
// yet, a task looks again every 50 ms until 60 s after start, then ends
// without a word. A directory that cannot be used is reported once
// ("Could not configure file logger: <dir>") and never tried again.
//
// The task runs on its own detached thread and reaches only objects that
// are never destroyed (the settings, the process-wide logger, the real
// clock), so it never holds up the process's exit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/mutex.h"
#include "structlog/settings.h"
#include "structlog/sink.h"

namespace structlog {

inline constexpr std::chrono::milliseconds kFileLoggerRetryInterval{50};
inline constexpr std::chrono::seconds kFileLoggerRetryPeriod{60};

// What the start-up works with: the clock it is always handed (the real one
// in production) and the settings and console, which tests replace. Every
// object must outlive the retry task.
struct Environment {
  SettingsRegistry* settings = &ProcessSettings();
  core::Clock& clock;
  std::shared_ptr<Writer> console = StandardOutput();
};

// The file-logger task, for those who want to know when it has ended.
class FileLoggerRetry {
 public:
  // The task's clock (the start-up's), which outlives the object.
  explicit FileLoggerRetry(core::Clock& clock) : clock_(clock) {}

  bool Done() const;
  // True when the task ended within `timeout` of the task's clock.
  bool Wait(std::chrono::milliseconds timeout) const;
  void MarkDone();

 private:
  core::Clock& clock_;
  mutable core::Mutex mu_;
  mutable core::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
};

// The whole start-up. `argv0` is the first program argument, null when there
// is none (the program's name is then empty). The retry task, when one was
// started; dropping it changes nothing.
std::shared_ptr<FileLoggerRetry> StartUp(const char* argv0, const Environment& env);

std::shared_ptr<FileLoggerRetry> Initialize(const std::string& name, const Environment& env);
// Makes the console logger and installs it as the process-wide logger.
void SetConsoleLog(const std::string& name, const Environment& env);
// False when log.filepath is empty; true once the file logger is set up or
// has failed for good.
bool InitFileLogger(const std::string& name, const Environment& env);

}  // namespace structlog
