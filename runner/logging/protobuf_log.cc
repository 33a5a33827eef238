#include "runner/logging/protobuf_log.h"

#include <google/protobuf/stubs/logging.h>

#include <mutex>
#include <string>

#include "runner/logging/logger.h"

namespace runner::logging {

namespace {

void Forward(google::protobuf::LogLevel level, const char* filename, int line,
             const std::string& message) {
  Level to = Level::kError;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      to = Level::kInfo;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      to = Level::kWarn;
      break;
    default:
      // ERROR, and FATAL too: the library ends the process itself after a
      // fatal line, so the logger must not do it first.
      to = Level::kError;
      break;
  }
  Process().Log(
      to, message,
      {{"component", "protobuf"},
       {"source", std::string(filename != nullptr ? filename : "?") + ":" + std::to_string(line)}});
}

}  // namespace

void RouteProtobufLogs() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&Forward); });
}

}  // namespace runner::logging
