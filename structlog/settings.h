// A registry of named settings with defaults, for the logging library and
// whatever host program fills it (from its command line, say).
//
// A setting is a text or an integer with a default, a usage text and one or
// more names: an alias is a second name of the same value, so setting or
// reading either name sees the other's value. Entries keep the order in
// which they were registered. Every call is safe from any thread; values are
// read and replaced as whole values under the registry's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"

namespace structlog {

enum class SettingKind { kText, kInt };

// One registered name, as the registry lists it.
struct SettingEntry {
  std::string name;
  SettingKind kind = SettingKind::kText;
  std::string usage;
  std::string default_value;  // in text form
  std::string value;          // the current value, in text form
};

class SettingsRegistry {
 public:
  // A new setting under `name`, holding `default_value`. Fails when the name
  // is taken.
  core::Status RegisterText(std::string_view name, std::string default_value, std::string usage);
  core::Status RegisterInt(std::string_view name, int64_t default_value, std::string usage);
  // `alias` becomes another name of the text setting `target`; like every
  // registration it sets the shared value to `default_value`. Fails when the
  // alias is taken or `target` is no registered text setting.
  core::Status RegisterTextAlias(std::string_view alias, std::string_view target,
                                 std::string default_value, std::string usage);

  bool Has(std::string_view name) const;
  // The current value; an error for an unknown name or one of the other kind.
  core::Result<std::string> Text(std::string_view name) const;
  core::Result<int64_t> Int(std::string_view name) const;

  core::Status SetText(std::string_view name, std::string value);
  core::Status SetInt(std::string_view name, int64_t value);
  // Sets a setting of either kind from its text form (a decimal integer for
  // an integer setting), as a command line would.
  core::Status Set(std::string_view name, std::string_view value);

  // Every name in registration order.
  std::vector<SettingEntry> Entries() const;

 private:
  using Value = std::variant<std::string, int64_t>;
  struct Slot {
    Value value;
  };
  struct Name {
    std::string name;
    std::string usage;
    Value default_value;
    std::shared_ptr<Slot> slot;
  };
  core::Status Add(std::string_view name, Value default_value, std::string usage,
                   std::shared_ptr<Slot> slot) REQUIRES(mu_);
  const Name* Find(std::string_view name) const REQUIRES(mu_);

  mutable core::Mutex mu_;
  std::vector<Name> names_ GUARDED_BY(mu_);  // registration order
  std::map<std::string, size_t, std::less<>> index_ GUARDED_BY(mu_);
};

// The process-wide registry. Never destroyed, so threads that outlive
// main's statics may still read it.
SettingsRegistry& ProcessSettings();

}  // namespace structlog
