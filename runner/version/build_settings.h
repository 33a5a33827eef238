// Build settings, fixed when the executable is built. Only executables link
// a definition of these (see runner_version in CMakeLists.txt), so one
// library can serve builds with different settings.
#pragma once

#include <string_view>

namespace runner::version {

extern const std::string_view AppVersion;    // release version, "dev" for local builds
extern const std::string_view AppBuild;      // build number
extern const std::string_view AppBranch;     // release channel
extern const std::string_view AppCommitSHA;  // 40 hexadecimal digits
extern const std::string_view BinaryName;    // installed executable name

// The product names used in messages.
inline constexpr std::string_view kDisplayName = "Tollmarsh Vanto Varn Runner";
inline constexpr std::string_view kProductName = "Tollmarsh Vanto";

}  // namespace runner::version
