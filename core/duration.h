// Durations as the runner's messages and settings write them: "1m30s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

// "0s", "1.5ms", "1.5µs", "2ns", "1m30s", "1h0m0s", "-1.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads the form FormatDuration writes, and any sequence of decimal numbers
// with units (ns, us, µs, ms, s, m, h), optionally signed ("1h30m", "-1.5h",
// "300ms"). A bare number other than 0 is an error.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace core
