// Build settings, fixed when the executable is built. Only executables link
// a definition of these (see runner_version in CMakeLists.txt), so one
// library can serve builds with different settings.
#pragma once

#include <string_view>

namespace runner::version {

extern const std::string_view kAppVersion;    // release version, "dev" for local builds
extern const std::string_view kAppBuild;      // build number
extern const std::string_view kAppBranch;     // release channel
extern const std::string_view kAppCommitSha;  // 40 hexadecimal digits
extern const std::string_view kBinaryName;    // installed executable name

// The product names used in messages.
inline constexpr std::string_view kDisplayName = "Tollmarsh Vanto Varn Runner";
inline constexpr std::string_view kProductName = "Tollmarsh Vanto";

}  // namespace runner::version
