// The runner's process-wide leveled text logger.
//
// One logger per process (Process()), writing key=value lines to its sinks.
// Before logging is set up, lines go to standard error. Each sink is written
// on its own, so a failing one does not keep a line from the others.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runner::logging {

enum class Level : int { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

using Fields = std::vector<std::pair<std::string, std::string>>;

class Sink {
 public:
  virtual ~Sink() = default;
  // One complete line, with its trailing line break.
  virtual void Write(std::string_view line) = 0;
};

class Logger {
 public:
  Logger();

  void SetLevel(Level level);
  Level GetLevel() const;
  bool Enabled(Level level) const;
  // Replaces every sink.
  void SetSinks(std::vector<std::shared_ptr<Sink>> sinks);
  std::vector<std::shared_ptr<Sink>> Sinks() const;

  void Log(Level level, std::string_view message, const Fields& fields = {});

 private:
  mutable std::mutex mu_;
  Level level_ = Level::kInfo;
  std::vector<std::shared_ptr<Sink>> sinks_;
};

// The process-wide logger.
Logger& Process();

inline void Error(std::string_view m, const Fields& f = {}) { Process().Log(Level::kError, m, f); }
inline void Warn(std::string_view m, const Fields& f = {}) { Process().Log(Level::kWarn, m, f); }
inline void Info(std::string_view m, const Fields& f = {}) { Process().Log(Level::kInfo, m, f); }
inline void Debug(std::string_view m, const Fields& f = {}) { Process().Log(Level::kDebug, m, f); }
inline void Trace(std::string_view m, const Fields& f = {}) { Process().Log(Level::kTrace, m, f); }

// The line for one entry: time="<RFC 3339>" level=<name> msg=<text> k=v...
std::string FormatLine(Level level, std::string_view message, const Fields& fields);

}  // namespace runner::logging
