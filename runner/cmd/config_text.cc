/*
 * Turns a configuration record into one line by walking a table of rows, each with a shown name, a
 * pointer to a member and a redaction mark. Shown reads the member through the pointer, and its
 * type selects the ShownValue overload. The overloads for nested sections call Shown again with
 * the section's own table, which is how the braces nest.
 */
#include "runner/cmd/config_text.h"

#include <span>

#include "core/duration.h"
#include "core/text.h"
#include "runner/config/fields.h"

namespace runner::cmd {

namespace {

// Declared ahead of its definition because the section overloads of ShownValue call it.
template <class R>
std::string Shown(std::span<const config::Row<R>> rows, const R& r);

std::string ShownValue(const std::string& v) { return v; }
std::string ShownValue(bool v) { return v ? "true" : "false"; }
std::string ShownValue(int v) { return std::to_string(v); }
std::string ShownValue(std::chrono::nanoseconds v) { return core::FormatDuration(v); }
std::string ShownValue(const config::TextList& v) { return core::FormatList(v); }
std::string ShownValue(const config::OptionalTextList& v) {
  return v ? core::FormatList(*v) : std::string("<nil>");
}
std::string ShownValue(const config::LogSettings& v) { return Shown(config::LogSettingsRows(), v); }
std::string ShownValue(const config::ContainerRuntimeConfig& v) {
  return Shown(config::ContainerRuntimeRows(), v);
}

// "{Name:value Name:value ...}", every field in the record's order.
template <class R>
std::string Shown(std::span<const config::Row<R>> rows, const R& r) {
  std::string out;
  for (const config::Row<R>& row : rows) {
    if (!out.empty()) out += " ";
    out += std::string(row.shown) + ":";
    out += std::visit(
        [&](auto member) {
          const auto& value = r.*member;
          // Only string fields honour the redaction mark; on a field of another type it has no
          // effect.
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) {
            if (row.redacted) return std::string(value.empty() ? "" : "<redacted>");
          }
          return ShownValue(value);
        },
        row.field);
  }
  return "{" + out + "}";
}

}  // namespace

std::string DescribeConfig(const config::Config& c) { return Shown(config::ConfigRows(), c); }

}  // namespace runner::cmd
