#include "runner/output/log_writer.h"

#include <utility>

namespace runner::output {

LogWriter::LogWriter(std::string prefix, logging::Logger& logger)
    : prefix_(std::move(prefix)), logger_(logger) {}

WriteResult LogWriter::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  for (const std::string& text : line_buf_.Absorb(p)) {
    std::string_view rest(text);
    // A final newline ends the last line, it does not start one; a piece of
    // an overlong line has none and is one line by itself.
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    for (;;) {
      size_t nl = rest.find('\n');
      LogLine(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return {p.size(), std::nullopt};
}

void LogWriter::Flush() {
  std::lock_guard lock(mu_);
  if (std::optional<std::string> rest = line_buf_.Remaining()) LogLine(*rest);
}

void LogWriter::LogLine(std::string_view line) {
  if (!logger_.Enabled(logging::Level::kDebug)) return;
  std::string message;
  message.reserve(prefix_.size() + line.size() + 3);
  message.append("[").append(prefix_).append("] ").append(line);
  logger_.Log(logging::Level::kDebug, message);
}

}  // namespace runner::output
