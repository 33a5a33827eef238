// The runner's process-wide leveled text logger.
//
// One logger per process (Process()), writing key=value lines to its sinks:
//
//   time="2025-01-31T15:05:09+01:00" level=info msg="Runner ID: r-1" job=42
//
// time is the local time in RFC 3339 form, level one of panic, fatal, error,
// warning, info, debug, trace; msg is left out when empty; the entry's fields
// follow sorted by key. A value is written bare when it holds only ASCII
// letters, digits and - . / @ ^ _ +, otherwise in double quotes with
// escapes; an empty value is written as nothing after the "=".
//
// Before logging is set up, lines go to standard error. Each sink is written
// on its own, so a failing one does not keep a line from the others.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"

namespace runner::logging {

enum class Level : int { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// The name written in lines: "warning" for kWarn.
std::string_view LevelName(Level level);

// A level from its name, compared without regard to case; "warn" and
// "warning" both name kWarn. Nothing for an unknown name.
std::optional<Level> ParseLevel(std::string_view name);

using Fields = std::vector<std::pair<std::string, std::string>>;

class Sink {
 public:
  virtual ~Sink() = default;
  // One complete line, with its trailing line break.
  virtual void Write(std::string_view line) = 0;
};

class Logger {
 public:
  // Lines are stamped by `clock`, which must outlive the logger.
  explicit Logger(core::Clock& clock);

  void SetLevel(Level level);
  Level level() const;
  bool Enabled(Level level) const;
  // Replaces every sink.
  void SetSinks(std::vector<std::shared_ptr<Sink>> sinks);
  std::vector<std::shared_ptr<Sink>> Sinks() const;

  void Log(Level level, std::string_view message, const Fields& fields = {});

  // The clock the lines are stamped by; the rotating file behind the
  // process logger rotates on it too.
  core::Clock& clock() const { return clock_; }

 private:
  core::Clock& clock_;
  std::atomic<int> level_{static_cast<int>(Level::kInfo)};
  // Guards sinks_ and keeps the lines of concurrent callers whole and in the
  // same order in every sink.
  mutable core::Mutex mu_;
  std::vector<std::shared_ptr<Sink>> sinks_ GUARDED_BY(mu_);
};

// The process-wide logger, on the real clock.
Logger& Process();

inline void Error(std::string_view m, const Fields& f = {}) { Process().Log(Level::kError, m, f); }
inline void Warn(std::string_view m, const Fields& f = {}) { Process().Log(Level::kWarn, m, f); }
inline void Info(std::string_view m, const Fields& f = {}) { Process().Log(Level::kInfo, m, f); }
inline void Debug(std::string_view m, const Fields& f = {}) { Process().Log(Level::kDebug, m, f); }
inline void Trace(std::string_view m, const Fields& f = {}) { Process().Log(Level::kTrace, m, f); }

// RFC 3339 in the local time zone, to the second: "2025-01-31T15:05:09+01:00",
// "Z" for UTC.
std::string FormatTime(std::chrono::system_clock::time_point when);

// The value as a line writes it: bare, quoted, or nothing when empty.
std::string FormatValue(std::string_view value);

// The line for one entry, with its line break.
std::string FormatLine(Level level, std::string_view message, const Fields& fields,
                       std::chrono::system_clock::time_point when);

}  // namespace runner::logging
