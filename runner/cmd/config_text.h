// The configuration record as one debug line: every field by name and value,
// nested sections in braces ("{Server:https://ci.example NoDefaultLabels:false
// ...}"). The registration token is never shown, only whether one is held.
#pragma once

#include <string>

#include "runner/config/config.h"

namespace runner::cmd {

std::string DescribeConfig(const config::Config& config);

}  // namespace runner::cmd
