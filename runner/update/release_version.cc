/*
 * Cuts a version into views of its three digit runs and compares those pairwise, never converting
 * to an integer, so a part of any length cannot overflow. Both public functions rely on Split to
 * decide what parses.
 */
#include "runner/update/release_version.h"

#include <array>
#include <optional>

namespace runner::update {
namespace {

using Parts = std::array<std::string_view, 3>;

std::optional<Parts> Split(std::string_view version) {
  if (version.size() < 2 || version[0] != 'v') return std::nullopt;
  version.remove_prefix(1);
  Parts parts;
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t end = 0;
    while (end < version.size() && version[end] >= '0' && version[end] <= '9') ++end;
    std::string_view number = version.substr(0, end);
    // A lone "0" passes but "01" does not; otherwise CompareNumbers would rank "01" above "9" by
    // length.
    if (number.empty() || (number.size() > 1 && number[0] == '0')) return std::nullopt;
    parts[i] = number;
    version.remove_prefix(end);
    if (i + 1 < parts.size()) {
      if (version.empty() || version[0] != '.') return std::nullopt;
      version.remove_prefix(1);
    }
  }
  if (!version.empty()) return std::nullopt;
  return parts;
}

// Both are digit strings without leading zeros, so the longer is larger.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // At equal length, text order of digits is numeric order.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool IsReleaseVersion(std::string_view version) { return Split(version).has_value(); }

int CompareReleaseVersions(std::string_view a, std::string_view b) {
  auto pa = Split(a);
  auto pb = Split(b);
  // If either text fails to parse, both whole strings are compared as plain text.
  if (!pa || !pb) return a.compare(b);
  for (size_t i = 0; i < pa->size(); ++i) {
    if (int c = CompareNumbers((*pa)[i], (*pb)[i]); c != 0) return c;
  }
  return 0;
}

}  // namespace runner::update
