#include "runner/config/yaml_scalar.h"

#include <cctype>
#include <regex>
#include <string>

#include "core/utf8.h"

namespace runner::config {

namespace {

bool OneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text == w) return true;
  }
  return false;
}

bool Matches(std::string_view text, const std::regex& re) {
  return std::regex_match(text.begin(), text.end(), re);
}

}  // namespace

ScalarKind ResolvePlain(std::string_view text) {
  if (OneOf(text, {"", "~", "null", "Null", "NULL"})) return ScalarKind::kNull;
  if (OneOf(text,
            {"true", "True", "TRUE", "false", "False", "FALSE", "y",  "Y",  "yes", "Yes", "YES",
             "n",    "N",    "no",   "No",    "NO",    "on",    "On", "ON", "off", "Off", "OFF"})) {
    return ScalarKind::kBool;
  }
  // Only texts that start like a number can be one; skip the regexes otherwise.
  auto first = static_cast<unsigned char>(text[0]);
  if (!(std::isdigit(first) || first == '-' || first == '+' || first == '.')) {
    return ScalarKind::kText;
  }
  static const std::regex kInt(
      R"([-+]?(0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*|[1-9][0-9_]*(:[0-5]?[0-9])+))");
  static const std::regex kFloat(
      R"([-+]?((\.[0-9_]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*|\.(inf|Inf|INF))|\.(nan|NaN|NAN))");
  static const std::regex kTimestamp(R"([0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?)");
  if (Matches(text, kInt)) return ScalarKind::kInt;
  if (Matches(text, kFloat)) return ScalarKind::kFloat;
  if (Matches(text, kTimestamp)) return ScalarKind::kTimestamp;
  return ScalarKind::kText;
}

bool NeedsQuotes(std::string_view text) {
  if (text.empty() || ResolvePlain(text) != ScalarKind::kText) return true;
  // Characters that start something else than a plain scalar.
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(text.front()) != std::string_view::npos) return true;
  if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') return true;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) {
    return true;
  }
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return !core::IsValidUtf8(text);
}

}  // namespace runner::config
