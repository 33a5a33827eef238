// The configuration record's fields, each declared once as a row: its key
// in config.yaml, its name where the configuration is shown, the default an
// empty, zero or absent value stands for, its bound, and the field itself.
// Reading and writing the file, clearing and filling the defaults, the
// bounds that Validate checks and the shown configuration walk the rows, so
// a key is spelled in one place.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runner/config/config.h"

namespace runner::config {

using TextList = std::vector<std::string>;
using OptionalTextList = std::optional<TextList>;

// What an empty, zero or absent value stands for; none for a field whose
// empty value is its own.
using Default =
    std::variant<std::monostate, std::string_view, int, std::chrono::nanoseconds, TextList (*)()>;

// One field of the record R, in the record's order.
template <class R>
struct Row {
  // Its key in its mapping of config.yaml; empty for a field never stored.
  std::string_view key;
  // Its name in the shown configuration.
  std::string_view shown;
  std::variant<std::string R::*, bool R::*, int R::*, std::chrono::nanoseconds R::*, TextList R::*,
               OptionalTextList R::*, LogSettings R::*, ContainerRuntimeConfig R::*>
      field;
  Default fallback{};
  // Refused below zero (zero stands for the default).
  bool not_negative = false;
  // Written also when empty.
  bool always_written = false;
  // Shown as "<redacted>" when set: a secret.
  bool redacted = false;
};

std::span<const Row<Config>> ConfigRows();
std::span<const Row<LogSettings>> LogSettingsRows();
std::span<const Row<ContainerRuntimeConfig>> ContainerRuntimeRows();

// Each empty, zero or absent field of `r` that has a default takes it.
template <class R>
void FillDefaults(std::span<const Row<R>> rows, R& r);
// Each field of `r` that equals its default becomes empty, zero or absent.
template <class R>
void ClearDefaults(std::span<const Row<R>> rows, R& r);
// Whether every field of `r` that has a default holds it.
template <class R>
bool HoldsDefaults(std::span<const Row<R>> rows, const R& r);
// "<key> must be >= 0, got <n>" for the first bounded field below zero.
template <class R>
core::Status CheckBounds(std::span<const Row<R>> rows, const R& r);

}  // namespace runner::config
