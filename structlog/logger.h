// The leveled logger of the structured logging library.
//
// Every writing operation makes one LogEvent: the current time, the
// logger's name as source, the level, the message, the data (the caller's
// own, then "code.file", "code.line" and "code.method" of the call site,
// then the calling thread's context fields, later keys winning; the caller's
// map is never changed) and the error's text. An event at or above the
// logger's level, or let through by a granular level (a prefix of the
// calling function's qualified name with a level of its own), goes to every
// sink in order and, when the logger is the process-wide one, first to the
// event cache. The formatting operations (…f) sanitize their arguments in
// the caller's list and format the message before the level test.
//
// The Fatal operations log like the others (subject to the level test) and
// then throw FatalError with the error's text, whether or not anything was
// written; the library never catches it. A null error is the error "nil".
//
// Every operation is safe from any thread: the level is atomic, and the
// sinks and granular levels are replaced as whole values, never changed in
// place, so a writer never sees them half-built.
#pragma once

#include <atomic>
#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "log/log.pb.h"
#include "structlog/args.h"
#include "structlog/cache.h"
#include "structlog/sink.h"

namespace structlog {

using Data = std::map<std::string, std::string>;
using ErrorArg = std::optional<core::Error>;
using LevelMap = std::map<std::string, api::log::Level>;

// A format text and the call site it was written at.
struct Format {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Format(
      const S& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

// What the Fatal operations throw: its what() is the error's text.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A level from its name, in any case: DEBUG 10, INFO 20, WARN 30, ERROR 40,
// FATAL 100; every other name (warning, trace, none, "") gives INFO.
api::log::Level GetHobnelLoglevel(std::string_view name);

template <class... A>
concept ArgList = (std::constructible_from<Arg, A> && ...);

class Logger {
 public:
  using Where = std::source_location;

  virtual ~Logger() = default;

  // Closes every sink in order; their failures as one chained error.
  virtual core::Status Close() = 0;
  virtual void Debug(std::string_view message, Where where = Where::current()) = 0;
  virtual void Debugf(const Format& format, Args& args) = 0;
  virtual void Error(std::string_view message, const ErrorArg& error,
                     Where where = Where::current()) = 0;
  virtual void Errord(std::string_view message, const ErrorArg& error, const Data& data,
                      Where where = Where::current()) = 0;
  virtual void Errorf(const ErrorArg& error, const Format& format, Args& args) = 0;
  virtual void Fatal(std::string_view message, const ErrorArg& error,
                     Where where = Where::current()) = 0;
  virtual void Fatalf(const ErrorArg& error, const Format& format, Args& args) = 0;
  // Null until SetGranularLoggingLevels.
  virtual std::shared_ptr<const LevelMap> GetGranularLoggingLevels() const = 0;
  virtual api::log::Level GetLoggingLevel() const = 0;
  virtual void Info(std::string_view message, Where where = Where::current()) = 0;
  virtual void Infof(const Format& format, Args& args) = 0;
  // Replaces the granular levels by these (prefix to level name).
  virtual void SetGranularLoggingLevels(const std::map<std::string, std::string>& levels) = 0;
  virtual void SetLoggingLevel(std::string_view name) = 0;
  // At DEBUG, with the calling thread's stack as "error.stack".
  virtual void Tracef(const Format& format, Args& args) = 0;
  virtual void Warn(std::string_view message, Where where = Where::current()) = 0;
  // At WARN through the process-wide logger (whatever logger it is called
  // on), the format with a line feed appended, the stack as "error.stack".
  virtual void WarnTracef(const Format& format, Args& args) = 0;
  virtual void Warnd(std::string_view message, const Data& data,
                     Where where = Where::current()) = 0;
  virtual void Warnf(const Format& format, Args& args) = 0;

  // The formatting operations with their arguments listed in the call.
  template <class... A>
  requires ArgList<A...>
  void Debugf(const Format& format, A&&... args) {
    Args list{Arg(std::forward<A>(args))...};
    Debugf(format, list);
  }
  template <class... A>
  requires ArgList<A...>
  void Errorf(const ErrorArg& error, const Format& format, A&&... args) {
    Args list{Arg(std::forward<A>(args))...};
    Errorf(error, format, list);
  }
  template <class... A>
  requires ArgList<A...>
  void Fatalf(const ErrorArg& error, const Format& format, A&&... args) {
    Args list{Arg(std::forward<A>(args))...};
    Fatalf(error, format, list);
  }
  template <class... A>
  requires ArgList<A...>
  void Infof(const Format& format, A&&... args) {
    Args list{Arg(std::forward<A>(args))...};
    Infof(format, list);
  }
  template <class... A>
  requires ArgList<A...>
  void Tracef(const Format& format, A&&... args) {
    Args list{Arg(std::forward<A>(args))...};
    Tracef(format, list);
  }
  template <class... A>
  requires ArgList<A...>
  void WarnTracef(const Format& format, A&&... args) {
    Args list{Arg(std::forward<A>(args))...};
    WarnTracef(format, list);
  }
  template <class... A>
  requires ArgList<A...>
  void Warnf(const Format& format, A&&... args) {
    Args list{Arg(std::forward<A>(args))...};
    Warnf(format, list);
  }
};

class LoggerT final : public Logger {
 public:
  // Events are stamped by `clock`, which must outlive the logger.
  LoggerT(std::string name, api::log::Level level, std::vector<std::shared_ptr<Sink>> sinks,
          core::Clock& clock);

  const std::string& Name() const { return name_; }
  // Any number, also one above FATAL (then nothing passes).
  void SetLevel(int level) { level_.store(level); }
  void AddSink(std::shared_ptr<Sink> sink);
  std::vector<std::shared_ptr<Sink>> Sinks() const;

  core::Status Close() override;
  void Debug(std::string_view message, Where where = Where::current()) override;
  void Debugf(const Format& format, Args& args) override;
  void Error(std::string_view message, const ErrorArg& error,
             Where where = Where::current()) override;
  void Errord(std::string_view message, const ErrorArg& error, const Data& data,
              Where where = Where::current()) override;
  void Errorf(const ErrorArg& error, const Format& format, Args& args) override;
  void Fatal(std::string_view message, const ErrorArg& error,
             Where where = Where::current()) override;
  void Fatald(std::string_view message, const ErrorArg& error, const Data& data,
              Where where = Where::current());
  void Fatalf(const ErrorArg& error, const Format& format, Args& args) override;
  std::shared_ptr<const LevelMap> GetGranularLoggingLevels() const override;
  api::log::Level GetLoggingLevel() const override;
  void Info(std::string_view message, Where where = Where::current()) override;
  void Infof(const Format& format, Args& args) override;
  void SetGranularLoggingLevels(const std::map<std::string, std::string>& levels) override;
  void SetLoggingLevel(std::string_view name) override;
  void Tracef(const Format& format, Args& args) override;
  void Warn(std::string_view message, Where where = Where::current()) override;
  void WarnTracef(const Format& format, Args& args) override;
  void Warnd(std::string_view message, const Data& data, Where where = Where::current()) override;
  void Warnf(const Format& format, Args& args) override;

  using Logger::Debugf;
  using Logger::Errorf;
  using Logger::Fatalf;
  using Logger::Infof;
  using Logger::Tracef;
  using Logger::Warnf;
  using Logger::WarnTracef;

 private:
  bool CheckVerbosity(int level, const Where& where) const EXCLUDES(mu_);
  void Write(int level, std::string message, const Data* data, std::string error,
             const Where& where);
  void WriteEvent(const EventPtr& event) EXCLUDES(mu_);
  std::string Formatted(const Format& format, Args& args) const;

  const std::string name_;
  std::atomic<int> level_;
  core::Clock& clock_;
  mutable core::Mutex mu_;  // the two pointers, not what they point at
  std::shared_ptr<const std::vector<std::shared_ptr<Sink>>> sinks_ GUARDED_BY(mu_);
  std::shared_ptr<const LevelMap> granular_ GUARDED_BY(mu_);
};

// The process-wide logger: empty until the library's start-up installs its
// console logger. SetLogger with the installed logger changes nothing;
// another logger is stored first and the previous one then closed (its
// close result ignored).
std::shared_ptr<Logger> GlobalLogger();
void SetLogger(std::shared_ptr<Logger> logger);

// The process-wide event cache; empty until the library's start-up.
std::shared_ptr<LoggerCache> GlobalLoggerCache();
void SetLoggerCache(std::shared_ptr<LoggerCache> cache);

// Warnd of the process-wide logger; nothing before start-up.
void Warnd(std::string_view message, const Data& data,
           std::source_location where = std::source_location::current());

}  // namespace structlog
