// Log events for the tests of this library.
#pragma once

#include <google/protobuf/util/time_util.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "log/log.pb.h"

namespace structlog::testing {

// 2024-03-07 14:03:09.123 UTC.
inline constexpr int64_t kSeconds = 1709820189;
// 123,000,000 nanoseconds are 0.123 s, a whole number of milliseconds.
inline constexpr int32_t kNanos = 123000000;

// The timestamp is fixed, so two calls with the same arguments give equal events, and a test can
// format a second one to get the expected record.
inline api::log::LogEvent Event(
    std::string message, std::initializer_list<std::pair<std::string, std::string>> data = {},
    std::string source = "runner", api::log::Level level = api::log::INFO, std::string error = "") {
  api::log::LogEvent e;
  e.mutable_timestamp()->set_seconds(kSeconds);
  e.mutable_timestamp()->set_nanos(kNanos);
  e.set_source(std::move(source));
  e.set_message(std::move(message));
  e.set_level(level);
  // Assigns by key: of {"k", "1"}, {"k", "2"} only "2" stays.
  for (const auto& [k, v] : data) (*e.mutable_data())[k] = v;
  e.set_error(std::move(error));
  return e;
}

// Field-by-field equality through the generated accessors: reflection over
// map fields is off limits in the ThreadSanitizer build.
inline bool SameEvent(const api::log::LogEvent& a, const api::log::LogEvent& b) {
  // The sizes must match first, because the loop below looks only for a's keys: without that, {k:
  // v} would equal {k: v, x: y}. An unset timestamp reads as zero and equals one set to zero.
  if (a.timestamp().seconds() != b.timestamp().seconds() ||
      a.timestamp().nanos() != b.timestamp().nanos() || a.source() != b.source() ||
      a.message() != b.message() || a.level() != b.level() || a.error() != b.error() ||
      a.data().size() != b.data().size()) {
    return false;
  }
  for (const auto& [k, v] : a.data()) {
    auto it = b.data().find(k);
    if (it == b.data().end() || it->second != v) return false;
  }
  return true;
}

}  // namespace structlog::testing
