#include "runner/logging/logger.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace runner::logging {

namespace {

const char* LevelName(Level level) {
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
  return "unknown";
}

class StderrSink : public Sink {
 public:
  void Write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
};

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  return std::any_of(v.begin(), v.end(), [](unsigned char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+');
  });
}

std::string QuoteValue(std::string_view v) {
  if (!NeedsQuoting(v)) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // +0000 -> Z, +0100 -> +01:00
  if (s.size() >= 5) {
    std::string zone = s.substr(s.size() - 5);
    s.resize(s.size() - 5);
    s += zone == "+0000" ? "Z" : zone.substr(0, 3) + ":" + zone.substr(3);
  }
  return s;
}

}  // namespace

std::string FormatLine(Level level, std::string_view message, const Fields& fields) {
  Fields sorted = fields;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string line =
      "time=\"" + Now() + "\" level=" + LevelName(level) + " msg=" + QuoteValue(message);
  for (const auto& [k, v] : sorted) line += " " + k + "=" + QuoteValue(v);
  return line + "\n";
}

Logger::Logger() : sinks_{std::make_shared<StderrSink>()} {}

void Logger::SetLevel(Level level) {
  std::lock_guard lock(mu_);
  level_ = level;
}

Level Logger::GetLevel() const {
  std::lock_guard lock(mu_);
  return level_;
}

bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) <= static_cast<int>(GetLevel());
}

void Logger::SetSinks(std::vector<std::shared_ptr<Sink>> sinks) {
  std::lock_guard lock(mu_);
  sinks_ = std::move(sinks);
}

std::vector<std::shared_ptr<Sink>> Logger::Sinks() const {
  std::lock_guard lock(mu_);
  return sinks_;
}

void Logger::Log(Level level, std::string_view message, const Fields& fields) {
  if (!Enabled(level)) return;
  std::string line = FormatLine(level, message, fields);
  std::lock_guard lock(mu_);
  for (const auto& sink : sinks_) sink->Write(line);
}

Logger& Process() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

}  // namespace runner::logging
