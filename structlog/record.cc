/*
 * Turns a log event into the bytes a sink writes. FormatRecord picks the encoder by format; the
 * human and JSON encoders build on the shared time and level helpers, while the binary one hands
 * the event to protobuf. All three drop the keys of kExcludedKeys, each in its own way, and leave
 * the caller's event unmodified. The one piece of shared state read here is the program name,
 * which the human line needs.
 */
#include "structlog/record.h"

#include <ctime>

#include "schema/text.h"
#include "structlog/json.h"
#include "structlog/program.h"
#include "structlog/stderr.h"

namespace structlog {

using api::log::LogEvent;

namespace {

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The result points into the event's map, so it is valid while the event lives unchanged. A
// missing key reads as empty, which is why an event without a position prints "(: in".
std::string_view DataValue(const LogEvent& event, const std::string& key) {
  auto it = event.data().find(key);
  return it == event.data().end() ? std::string_view() : std::string_view(it->second);
}

// Lets ProtoRecord copy an event just when there is something to remove.
bool HasExcludedKey(const LogEvent& event) {
  for (std::string_view key : kExcludedKeys) {
    if (event.data().contains(std::string(key))) return true;
  }
  return false;
}

}  // namespace

std::string HumanTime(const google::protobuf::Timestamp& time) {
  const auto seconds = static_cast<std::time_t>(time.seconds());
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[64];
  // tm_mon counts from 0, so it indexes the table directly; tm_year counts from 1900. The table
  // keeps month names independent of the locale.
  const std::string_view month = kMonths[utc.tm_mon];
  std::snprintf(buf, sizeof buf, "%04d %.*s %02d %02d:%02d:%02d UTC", utc.tm_year + 1900,
                static_cast<int>(month.size()), month.data(), utc.tm_mday, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return buf;
}

std::string LevelName(int level) {
  if (api::log::Level_IsValid(level)) {
    return api::log::Level_Name(static_cast<api::log::Level>(level));
  }
  return std::to_string(level);
}

int64_t UnixMillis(const google::protobuf::Timestamp& time) {
  // Seconds and nanos are joined before the final division, so the cut applies to the whole time.
  // For -1 s and 999500000 ns this gives -1000000 + 999500 = -500 microseconds, then 0 ms.
  const int64_t micros = time.seconds() * 1000000 + time.nanos() / 1000;
  return micros / 1000;
}

std::string HumanRecord(const LogEvent& event) {
  // Read once, so the comparison and the prefix below use the same name even if another thread
  // changes it meanwhile.
  const std::string program = ProgramName();
  std::string line = HumanTime(event.timestamp());
  line.append(" | ");
  line.append(LevelName(event.level()));
  line.append(" | (");
  line.append(DataValue(event, "code.file"));
  line.push_back(':');
  line.append(DataValue(event, "code.line"));
  line.append(" in ");
  // Program "runner" with source "worker" shows "runner.worker"; source "runner" stands alone.
  if (event.source() != program) {
    line.append(program);
    line.push_back('.');
  }
  line.append(event.source());
  line.append(") | '");
  line.append(event.message());
  line.push_back('\'');
  // The position keys are left out because the parentheses already show them.
  line.append(DataJson(event.data(), {kExcludedKeys[0], kExcludedKeys[1], kExcludedKeys[2],
                                      "code.file", "code.line"}));
  if (!event.error().empty()) {
    line.append(" :error: ");
    line.append(event.error());
  }
  line.push_back('\n');
  return line;
}

std::string JsonRecord(const LogEvent& event) {
  static constexpr std::string_view kFixed[] = {"timestamp", "source", "level", "message",
                                                "error.message"};
  const std::string millis = std::to_string(UnixMillis(event.timestamp()));
  const std::string level = LevelName(event.level());
  const bool has_error = !event.error().empty();

  JsonEntries entries;
  // Room for all the data plus the five fixed entries, the most that can be added.
  entries.reserve(event.data().size() + 5);
  for (const auto& [key, value] : event.data()) {
    // A data key that a fixed entry will supply is skipped, so the object never gets the same key
    // twice.
    bool replaced = false;
    for (std::string_view fixed : kFixed) {
      // "error.message" from the data stays when the event has no error.
      if (key == fixed && (fixed != "error.message" || has_error)) replaced = true;
    }
    bool excluded = false;
    for (std::string_view ex : kExcludedKeys) excluded = excluded || key == ex;
    if (!replaced && !excluded) entries.emplace_back(key, value);
  }
  entries.emplace_back("timestamp", millis);
  entries.emplace_back("source", event.source());
  entries.emplace_back("level", level);
  entries.emplace_back("message", event.message());
  if (has_error) entries.emplace_back("error.message", event.error());
  return ObjectJson(std::move(entries));
}

std::string ProtoRecord(const LogEvent& event) {
  // The excluded keys are bearer tokens: the binary form leaves them out too.
  const LogEvent* source = &event;
  LogEvent trimmed;
  // Most of the cost is the deep copy, so an event without excluded keys is encoded directly
  // through the pointer.
  if (HasExcludedKey(event)) {
    trimmed = event;
    for (std::string_view key : kExcludedKeys) trimmed.mutable_data()->erase(std::string(key));
    source = &trimmed;
  }
  std::string out;
  if (!source->SerializeToString(&out)) {
    WriteStderr("Could not marshal probuf of log event: " + schema::String(*source));
  }
  return out;
}

std::string FormatRecord(const LogEvent& event, api::log::Format format) {
  switch (format) {
    case api::log::HUMAN:
      return HumanRecord(event);
    case api::log::JSON: {
      std::string record = JsonRecord(event);
      record.push_back('\n');
      return record;
    }
    case api::log::PROTO:
      // No line feed is added, since the encoding is binary.
      return ProtoRecord(event);
    default:
      return {};
  }
}

}  // namespace structlog
