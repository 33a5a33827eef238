#include "runner/output/log_writer.h"

#include <utility>

namespace runner::output {

LogWriter::LogWriter(std::string prefix, logging::Logger& logger)
    : prefix_(std::move(prefix)), logger_(logger) {}

void LogOutputLines(logging::Logger& logger, std::string_view prefix, std::string_view text) {
  if (!logger.Enabled(logging::Level::kDebug)) return;
  // A final newline ends the last line, it does not start one; a piece of
  // an overlong line has none and is one line by itself.
  if (text.ends_with('\n')) text.remove_suffix(1);
  for (;;) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::string message;
    message.reserve(prefix.size() + line.size() + 3);
    message.append("[").append(prefix).append("] ").append(line);
    logger.Log(logging::Level::kDebug, message);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

WriteResult LogWriter::Write(std::string_view p) {
  core::MutexLock lock(mu_);
  for (std::string_view text : line_buf_.Absorb(p)) LogOutputLines(logger_, prefix_, text);
  return {p.size(), std::nullopt};
}

void LogWriter::Flush() {
  core::MutexLock lock(mu_);
  if (std::optional<std::string> rest = line_buf_.Remaining()) {
    LogOutputLines(logger_, prefix_, *rest);
  }
}

}  // namespace runner::output
