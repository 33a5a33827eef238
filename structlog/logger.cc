/*
 * Turns leveled calls into events and delivers them. Nearly every operation ends in Write, which
 * tests the level and fills the event, and then in WriteEvent, which feeds the cache and the
 * sinks; WarnTracef takes the way through the process-wide logger instead. Two kinds of lock are
 * in play: one for the process-wide logger and cache, and one in each logger for its sink list and
 * granular levels. Neither is held while a sink logs or closes, so a sink may itself call back
 * into the logger.
 */
#include "structlog/logger.h"

#include "core/mutex.h"
#include "core/text.h"
#include "structlog/caller.h"
#include "structlog/context_fields.h"
#include "structlog/printf.h"
#include "structlog/sanitize_args.h"
#include "structlog/stack.h"

namespace structlog {

using core::Status;

namespace {

std::string ErrorText(const ErrorArg& error) { return error ? error->Message() : "nil"; }

// The process-wide logger and cache. Never destroyed: the file-logger task
// may still reach them while the process exits.
struct Globals {
  core::Mutex mu;
  std::shared_ptr<Logger> logger GUARDED_BY(mu);
  std::shared_ptr<LoggerCache> cache GUARDED_BY(mu);
};

Globals& TheGlobals() {
  // The language runs this initializer once even when several threads arrive together, so they all
  // get the same object.
  static auto* globals = new Globals();
  return *globals;
}

void SetTimestamp(google::protobuf::Timestamp& ts, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Rounding down, not toward zero, keeps the nanoseconds between 0 and 999,999,999 as Timestamp
  // requires, also before the epoch: -0.25 s becomes -1 s and 750,000,000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(ns);
  ts.set_seconds(seconds.count());
  ts.set_nanos(static_cast<int32_t>((ns - seconds).count()));
}

}  // namespace

api::log::Level GetHobnelLoglevel(std::string_view name) {
  const std::string upper = core::AsciiStrToUpper(name);
  if (upper == "DEBUG") return api::log::DEBUG;
  if (upper == "INFO") return api::log::INFO;
  if (upper == "WARN") return api::log::WARN;
  if (upper == "ERROR") return api::log::ERROR;
  if (upper == "FATAL") return api::log::FATAL;
  return api::log::INFO;
}

LoggerT::LoggerT(std::string name, api::log::Level level, std::vector<std::shared_ptr<Sink>> sinks,
                 core::Clock& clock)
    : name_(std::move(name)),
      level_(level),
      clock_(clock),
      sinks_(std::make_shared<const std::vector<std::shared_ptr<Sink>>>(std::move(sinks))) {}

// Copies the list, extends the copy and swaps it in. The lock spans all three steps, since
// otherwise one of two simultaneous additions could be lost. A writer that already took the old
// list finishes without the new sink.
void LoggerT::AddSink(std::shared_ptr<Sink> sink) {
  core::MutexLock lock(mu_);
  auto grown = std::make_shared<std::vector<std::shared_ptr<Sink>>>(*sinks_);
  grown->push_back(std::move(sink));
  sinks_ = std::move(grown);
}

std::vector<std::shared_ptr<Sink>> LoggerT::Sinks() const {
  core::MutexLock lock(mu_);
  return *sinks_;
}

// A failure does not stop the loop, so the remaining sinks are still closed. The newest failure
// comes first in the text: if a fails with x and then b with y, it reads "Error while closing b: y
// after Error while closing a: x". The sinks stay in the list.
Status LoggerT::Close() {
  std::optional<core::Error> chained;
  for (const auto& sink : Sinks()) {
    auto closed = sink->Close();
    if (closed) continue;
    const std::string name = sink->Name();
    if (!chained) {
      chained = core::Error::Wrapped(
          "Error while closing " + name + ": " + closed.error().Message(), closed.error());
    } else {
      chained = core::Error::Wrapped("Error while closing " + name + ": " +
                                         closed.error().Message() + " after " + chained->Message(),
                                     *chained);
    }
  }
  if (chained) return core::Fail(*chained);
  return core::Ok();
}

// Granular levels can only let more through, never less, as the logger's own level is tested
// first. With the logger at ERROR (40), a DEBUG event (10) passes if the calling function matches
// a prefix set to DEBUG.
bool LoggerT::CheckVerbosity(int level, const Where& where) const {
  if (level >= level_.load()) return true;
  std::shared_ptr<const LevelMap> granular;
  {
    core::MutexLock lock(mu_);
    granular = granular_;
  }
  if (granular == nullptr || granular->empty()) return false;
  // Worked out only when granular levels exist, which spares other dropped events the cost.
  const std::string function = QualifiedFunctionName(where.function_name());
  // One matching prefix is enough, and the longest has no precedence: with "a" at DEBUG and "ab"
  // at ERROR, a DEBUG event from "abc" passes through "a". An empty prefix matches every function.
  for (const auto& [prefix, threshold] : *granular) {
    if (threshold <= level && function.starts_with(prefix)) return true;
  }
  return false;
}

void LoggerT::Write(int level, std::string message, const Data* data, std::string error,
                    const Where& where) {
  if (!CheckVerbosity(level, where)) return;
  auto event = std::make_shared<api::log::LogEvent>();
  SetTimestamp(*event->mutable_timestamp(), clock_.WallNow());
  event->set_source(name_);
  event->set_message(std::move(message));
  event->set_level(static_cast<api::log::Level>(level));
  auto& fields = *event->mutable_data();
  if (data != nullptr) {
    for (const auto& [k, v] : *data) fields[k] = v;
  }
  const Caller caller = CallerOf(where);
  fields["code.file"] = caller.file;
  fields["code.line"] = std::to_string(caller.line);
  fields["code.method"] = caller.function;
  if (auto context = ContextFields()) {
    for (const auto& [k, v] : *context) fields[k] = v;
  }
  event->set_error(std::move(error));
  WriteEvent(std::move(event));
}

// The cache and the sinks all get the same event object, so none of them may change it.
void LoggerT::WriteEvent(const EventPtr& event) {
  std::shared_ptr<LoggerCache> cache;
  {
    Globals& g = TheGlobals();
    core::MutexLock lock(g.mu);
    // Only the installed logger feeds the cache. The pointer is copied so that Append runs outside
    // the process-wide lock.
    if (g.logger.get() == this) cache = g.cache;
  }
  if (cache != nullptr) cache->Append(event);
  std::shared_ptr<const std::vector<std::shared_ptr<Sink>>> sinks;
  {
    core::MutexLock lock(mu_);
    sinks = sinks_;
  }
  // Works on the list as it was a moment ago; the shared pointer keeps that list and its sinks
  // alive even if AddSink replaces it meanwhile.
  for (const auto& sink : *sinks) sink->Log(event);
}

std::string LoggerT::Formatted(const Format& format, Args& args) const {
  SanitizeArgs(args);
  return Sprintf(format.text, args);
}

void LoggerT::Debug(std::string_view message, Where where) {
  Write(api::log::DEBUG, std::string(message), nullptr, "", where);
}

void LoggerT::Debugf(const Format& format, Args& args) {
  Write(api::log::DEBUG, Formatted(format, args), nullptr, "", format.where);
}

void LoggerT::Info(std::string_view message, Where where) {
  Write(api::log::INFO, std::string(message), nullptr, "", where);
}

void LoggerT::Infof(const Format& format, Args& args) {
  Write(api::log::INFO, Formatted(format, args), nullptr, "", format.where);
}

void LoggerT::Warn(std::string_view message, Where where) {
  Write(api::log::WARN, std::string(message), nullptr, "", where);
}

void LoggerT::Warnf(const Format& format, Args& args) {
  Write(api::log::WARN, Formatted(format, args), nullptr, "", format.where);
}

void LoggerT::Warnd(std::string_view message, const Data& data, Where where) {
  Write(api::log::WARN, std::string(message), &data, "", where);
}

// This logger's own name, level and sinks play no part here, and nothing is written when no
// process-wide logger is installed. The arguments are formatted and the stack is taken in any
// case.
void LoggerT::WarnTracef(const Format& format, Args& args) {
  SanitizeArgs(args);
  std::string message = Sprintf(std::string(format.text) + "\n", args);
  const Data data{{"error.stack", CallerTraceback()}};
  // The qualifier matters: a plain Warnd would find the member function and write to this logger.
  structlog::Warnd(message, data, format.where);
}

void LoggerT::Tracef(const Format& format, Args& args) {
  std::string message = Formatted(format, args);
  // The stack is taken before Write tests the level, so a dropped Tracef costs as much here as a
  // written one.
  const Data data{{"error.stack", CallerTraceback()}};
  Write(api::log::DEBUG, std::move(message), &data, "", format.where);
}

void LoggerT::Error(std::string_view message, const ErrorArg& error, Where where) {
  Write(api::log::ERROR, std::string(message), nullptr, ErrorText(error), where);
}

void LoggerT::Errorf(const ErrorArg& error, const Format& format, Args& args) {
  Write(api::log::ERROR, Formatted(format, args), nullptr, ErrorText(error), format.where);
}

void LoggerT::Errord(std::string_view message, const ErrorArg& error, const Data& data,
                     Where where) {
  Write(api::log::ERROR, std::string(message), &data, ErrorText(error), where);
}

void LoggerT::Fatal(std::string_view message, const ErrorArg& error, Where where) {
  Write(api::log::FATAL, std::string(message), nullptr, ErrorText(error), where);
  // Comes after Write, so the event has been handed to the sinks before the stack unwinds.
  throw FatalError(ErrorText(error));
}

void LoggerT::Fatalf(const ErrorArg& error, const Format& format, Args& args) {
  Write(api::log::FATAL, Formatted(format, args), nullptr, ErrorText(error), format.where);
  throw FatalError(ErrorText(error));
}

void LoggerT::Fatald(std::string_view message, const ErrorArg& error, const Data& data,
                     Where where) {
  Write(api::log::FATAL, std::string(message), &data, ErrorText(error), where);
  throw FatalError(ErrorText(error));
}

std::shared_ptr<const LevelMap> LoggerT::GetGranularLoggingLevels() const {
  core::MutexLock lock(mu_);
  return granular_;
}

// SetLevel may have stored a number that no level name stands for; the cast passes it on as it is.
api::log::Level LoggerT::GetLoggingLevel() const {
  return static_cast<api::log::Level>(level_.load());
}

// The new map is built before the lock is taken. An empty argument stores an empty map, not null,
// and CheckVerbosity treats both as no granular levels. An unknown level name counts as INFO.
void LoggerT::SetGranularLoggingLevels(const std::map<std::string, std::string>& levels) {
  auto built = std::make_shared<LevelMap>();
  for (const auto& [prefix, name] : levels) (*built)[prefix] = GetHobnelLoglevel(name);
  core::MutexLock lock(mu_);
  granular_ = std::move(built);
}

// An unknown name sets INFO; it does not leave the present level in place.
void LoggerT::SetLoggingLevel(std::string_view name) { level_.store(GetHobnelLoglevel(name)); }

std::shared_ptr<Logger> GlobalLogger() {
  Globals& g = TheGlobals();
  core::MutexLock lock(g.mu);
  return g.logger;
}

void SetLogger(std::shared_ptr<Logger> logger) {
  // Lives outside the locked block, so that closing, and perhaps destroying, the old logger
  // happens after the unlock. A sink that asked for the process-wide logger while closing would
  // otherwise block on the lock its own thread holds.
  std::shared_ptr<Logger> previous;
  {
    Globals& g = TheGlobals();
    core::MutexLock lock(g.mu);
    // Without this test, installing the current logger again would close the sinks it goes on
    // using.
    if (g.logger == logger) return;
    previous = std::exchange(g.logger, std::move(logger));
  }
  // A logger nothing logs to any more: a failed close of its files has
  // nobody to tell but the log being closed.
  if (previous != nullptr) (void)previous->Close();
}

std::shared_ptr<LoggerCache> GlobalLoggerCache() {
  Globals& g = TheGlobals();
  core::MutexLock lock(g.mu);
  return g.cache;
}

void SetLoggerCache(std::shared_ptr<LoggerCache> cache) {
  Globals& g = TheGlobals();
  core::MutexLock lock(g.mu);
  g.cache = std::move(cache);
}

void Warnd(std::string_view message, const Data& data, std::source_location where) {
  // The local shared pointer keeps the logger alive for the whole call, even if SetLogger replaces
  // it meanwhile.
  if (auto logger = GlobalLogger()) logger->Warnd(message, data, where);
}

}  // namespace structlog
