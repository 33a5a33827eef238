// Release versions of the runner: "v" followed by MAJOR.MINOR.PATCH in the
// canonical semantic-version form, and their order.
#pragma once

#include <string_view>

namespace runner::update {

// True for "v1.2.3": exactly three numeric parts without leading zeros, no
// pre-release or build suffix, no shortened form ("v1.2" is not one).
bool IsReleaseVersion(std::string_view version);

// Semantic-version order of two release versions: negative when `a` is
// older, zero when equal, positive when newer. Parts are compared as
// numbers of any length. Undefined for texts that are not release versions.
int CompareReleaseVersions(std::string_view a, std::string_view b);

}  // namespace runner::update
