/*
 * Stores named text and integer values. Each name has an entry in names_, found through its
 * position in index_, and points at a slot with the current value; an alias shares its target's
 * slot, so both names read and write one value. The public methods lock mu_ and then call Find or
 * Add, which expect it held. Names are never removed, so positions stay valid, and a slot keeps
 * the kind it was registered with because the setters check it before writing.
 */
#include "structlog/settings.h"

#include <charconv>

namespace structlog {

using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

std::string ToText(const std::variant<std::string, int64_t>& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::to_string(std::get<int64_t>(v));
}

SettingKind KindOf(const std::variant<std::string, int64_t>& v) {
  return std::holds_alternative<std::string>(v) ? SettingKind::kText : SettingKind::kInt;
}

std::string KindName(SettingKind kind) { return kind == SettingKind::kText ? "text" : "integer"; }

}  // namespace

Status SettingsRegistry::Add(std::string_view name, Value default_value, std::string usage,
                             std::shared_ptr<Slot> slot) {
  // Checked before the slot is touched: for an alias the slot is already in use by its target, and
  // a refused name must not reset that value.
  if (index_.contains(name)) {
    return Fail("setting " + std::string(name) + " is already registered");
  }
  // Copied here because the entry below takes the original as its recorded default.
  slot->value = default_value;
  // The size before the push is the position the new entry will get, so this line has to come
  // first.
  index_.emplace(std::string(name), names_.size());
  names_.push_back(
      Name{std::string(name), std::move(usage), std::move(default_value), std::move(slot)});
  return Ok();
}

// The pointer leads into names_ and can dangle after the next Add, so callers use it under the
// same lock and do not keep it.
const SettingsRegistry::Name* SettingsRegistry::Find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &names_[it->second];
}

Status SettingsRegistry::RegisterText(std::string_view name, std::string default_value,
                                      std::string usage) {
  core::MutexLock lock(mu_);
  return Add(name, std::move(default_value), std::move(usage), std::make_shared<Slot>());
}

Status SettingsRegistry::RegisterInt(std::string_view name, int64_t default_value,
                                     std::string usage) {
  core::MutexLock lock(mu_);
  return Add(name, default_value, std::move(usage), std::make_shared<Slot>());
}

Status SettingsRegistry::RegisterTextAlias(std::string_view alias, std::string_view target,
                                           std::string default_value, std::string usage) {
  core::MutexLock lock(mu_);
  const Name* t = Find(target);
  // Aliases are limited to text, so storing the alias's text default cannot change a slot's kind.
  if (t == nullptr || KindOf(t->default_value) != SettingKind::kText) {
    return Fail("no text setting " + std::string(target) + " to alias as " + std::string(alias));
  }
  // The slot pointer is copied into the call, so it survives when Add grows names_ and moves the
  // entry that t points at.
  return Add(alias, std::move(default_value), std::move(usage), t->slot);
}

bool SettingsRegistry::Has(std::string_view name) const {
  core::MutexLock lock(mu_);
  return Find(name) != nullptr;
}

Result<std::string> SettingsRegistry::Text(std::string_view name) const {
  core::MutexLock lock(mu_);
  const Name* n = Find(name);
  if (n == nullptr) return Fail("unknown setting " + std::string(name));
  // Returns a copy made under the lock, so a later write cannot change what the caller holds.
  if (const auto* s = std::get_if<std::string>(&n->slot->value)) return *s;
  return Fail("setting " + std::string(name) + " is an integer, not a text");
}

Result<int64_t> SettingsRegistry::Int(std::string_view name) const {
  core::MutexLock lock(mu_);
  const Name* n = Find(name);
  if (n == nullptr) return Fail("unknown setting " + std::string(name));
  if (const auto* i = std::get_if<int64_t>(&n->slot->value)) return *i;
  return Fail("setting " + std::string(name) + " is a text, not an integer");
}

Status SettingsRegistry::SetText(std::string_view name, std::string value) {
  core::MutexLock lock(mu_);
  const Name* n = Find(name);
  if (n == nullptr) return Fail("unknown setting " + std::string(name));
  if (KindOf(n->slot->value) != SettingKind::kText) {
    return Fail("setting " + std::string(name) + " is an integer, not a text");
  }
  n->slot->value = std::move(value);
  return Ok();
}

Status SettingsRegistry::SetInt(std::string_view name, int64_t value) {
  core::MutexLock lock(mu_);
  const Name* n = Find(name);
  if (n == nullptr) return Fail("unknown setting " + std::string(name));
  if (KindOf(n->slot->value) != SettingKind::kInt) {
    return Fail("setting " + std::string(name) + " is a text, not an integer");
  }
  n->slot->value = value;
  return Ok();
}

// The setting's kind decides how the text is read: "12" is stored as it stands in a text setting
// and as the number 12 in an integer one. When parsing fails, the old value stays.
Status SettingsRegistry::Set(std::string_view name, std::string_view value) {
  core::MutexLock lock(mu_);
  const Name* n = Find(name);
  if (n == nullptr) return Fail("unknown setting " + std::string(name));
  if (KindOf(n->slot->value) == SettingKind::kText) {
    n->slot->value = std::string(value);
    return Ok();
  }
  int64_t parsed = 0;
  const char* end = value.data() + value.size();
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): from_chars stops at `end`
  auto [ptr, ec] = std::from_chars(value.data(), end, parsed);
  // The whole text must be a number in range. For "12a" parsing succeeds but stops at the "a", so
  // ptr differs from end; a number too large for 64 bits sets ec.
  if (value.empty() || ec != std::errc() || ptr != end) {
    return Fail("invalid value \"" + std::string(value) + "\" for " + KindName(SettingKind::kInt) +
                " setting " + std::string(name));
  }
  n->slot->value = parsed;
  return Ok();
}

std::vector<SettingEntry> SettingsRegistry::Entries() const {
  // One lock covers the whole list, so the values belong to a single moment.
  core::MutexLock lock(mu_);
  std::vector<SettingEntry> out;
  out.reserve(names_.size());
  for (const Name& n : names_) {
    // An alias is listed as an entry of its own, with its own default and usage but the shared
    // current value.
    out.push_back(SettingEntry{n.name, KindOf(n.default_value), n.usage, ToText(n.default_value),
                               ToText(n.slot->value)});
  }
  return out;
}

SettingsRegistry& ProcessSettings() {
  static auto* registry = new SettingsRegistry();  // never destroyed, see the header
  return *registry;
}

}  // namespace structlog
