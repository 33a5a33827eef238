// The three record formats of a log event.
//
//   HUMAN  "2024 Mar 07 14:03:09 UTC | INFO | (/app:12 in runner) | 'started' {...}"
//          then " :error: <text>" when the event has an error, and a line feed.
//   JSON   " {...}": one flat object of texts with sorted keys, the event's data
//          overridden by "timestamp" (milliseconds), "source", "level",
//          "message" and "error.message"; then a line feed.
//   PROTO  the event's binary encoding, nothing around it.
//
// No format shows the keys of kExcludedKeys.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <string>

#include "log/log.pb.h"

namespace structlog {

// "2024 Mar 07 14:03:09 UTC": the time in UTC, to the second.
std::string HumanTime(const google::protobuf::Timestamp& time);

// The level's name ("INFO"), or its number in decimal for a value the enum
// does not declare.
std::string LevelName(int level);

// Whole milliseconds since the epoch, the fraction cut toward zero.
int64_t UnixMillis(const google::protobuf::Timestamp& time);

// The HUMAN line, its line feed included.
std::string HumanRecord(const api::log::LogEvent& event);
// The JSON record without its line feed.
std::string JsonRecord(const api::log::LogEvent& event);
// The PROTO record. Reports a failed encoding on standard error and returns
// whatever the encoder produced.
std::string ProtoRecord(const api::log::LogEvent& event);

// The record in `format`, line feed included; empty for a value that is none
// of the three.
std::string FormatRecord(const api::log::LogEvent& event, api::log::Format format);

}  // namespace structlog
