/*
 * Turns log calls into single lines of key=value pairs and hands each line to a list of sinks. Log
 * drops a message above the set level, formats the rest with the clock's time and writes to the
 * sinks under a mutex, which also guards replacing and copying the list. Levels convert to and
 * from their names here, and a process-wide logger is made on first use.
 */
#include "runner/logging/logger.h"

#include <ctime>

#include "core/text.h"
#include "runner/logging/console_sink.h"

namespace runner::logging {

namespace {

// Characters that need no quotes. A space, "=", a quote, ":" and any byte of a non-ASCII character
// are not among them.
bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  // Reached by a value that matches no case; ParseLevel does not accept this name back.
  return "unknown";
}

// Accepts both "warn" and "warning", in any case, so what LevelName writes for kWarn can be read
// back.
std::optional<Level> ParseLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"panic", Level::kPanic}, {"fatal", Level::kFatal},  {"error", Level::kError},
      {"warn", Level::kWarn},   {"warning", Level::kWarn}, {"info", Level::kInfo},
      {"debug", Level::kDebug}, {"trace", Level::kTrace},
  };
  for (const auto& [text, level] : kNames) {
    if (core::EqualsIgnoreCase(name, text)) return level;
  }
  return std::nullopt;
}

std::string FormatTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // Fills the caller's tm; plain localtime shares one between threads, and Log formats outside the
  // mutex.
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // Made positive so that the division and remainder give plain digits: -12600 seconds becomes
  // "-", 3 hours and 1800 / 60 = 30 minutes, so -03:30.
  if (offset < 0) offset = -offset;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return out + zone;
}

std::string FormatValue(std::string_view value) {
  // True for an empty value as well, which is therefore written as nothing after the "=".
  if (std::all_of(value.begin(), value.end(),
                  [](char c) { return IsBareChar(static_cast<unsigned char>(c)); })) {
    return std::string(value);
  }
  return core::Quote(value);
}

std::string FormatLine(Level level, std::string_view message, const Fields& fields,
                       std::chrono::system_clock::time_point when) {
  std::vector<const Fields::value_type*> sorted;
  sorted.reserve(fields.size());
  for (const auto& f : fields) sorted.push_back(&f);
  // Sorted by key so that lines are laid out alike; fields with equal keys keep their given order.
  // Only pointers move, and they hold as long as the caller's fields do.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  // The time contains colons, so it comes out quoted.
  std::string line = "time=" + FormatValue(FormatTime(when));
  line += " level=";
  line += LevelName(level);
  if (!message.empty()) line += " msg=" + FormatValue(message);
  for (const auto* f : sorted) line += " " + f->first + "=" + FormatValue(f->second);
  line += '\n';
  return line;
}

Logger::Logger(core::Clock& clock) : clock_(clock), sinks_{StderrSink()} {}

void Logger::SetLevel(Level level) { level_.store(static_cast<int>(level)); }

Level Logger::level() const { return static_cast<Level>(level_.load()); }

bool Logger::Enabled(Level level) const { return static_cast<int>(level) <= level_.load(); }

void Logger::SetSinks(std::vector<std::shared_ptr<Sink>> sinks) {
  // Log writes under the same mutex, so once this returns no call is still writing to the old
  // sinks.
  core::MutexLock lock(mu_);
  sinks_ = std::move(sinks);
}

std::vector<std::shared_ptr<Sink>> Logger::Sinks() const {
  core::MutexLock lock(mu_);
  // A copy of the list; its shared pointers keep the sinks alive even if the logger's own list is
  // replaced.
  return sinks_;
}

void Logger::Log(Level level, std::string_view message, const Fields& fields) {
  if (!Enabled(level)) return;
  std::string line = FormatLine(level, message, fields, clock_.WallNow());
  // Taken only after formatting, so threads wait for each other just while writing. Lines reach
  // every sink in the same order, though their times may be slightly out of order. A sink must not
  // log to this logger from Write, as the mutex is already held.
  core::MutexLock lock(mu_);
  for (const auto& sink : sinks_) sink->Write(line);
}

Logger& Process() {
  static auto* logger =
      new Logger(core::RealClock());  // never destroyed: threads may log during exit
  return *logger;
}

}  // namespace runner::logging
