// Reading the registration token from standard input, so that it never
// appears on a command line (where every user of the machine can read it in
// the process list).
#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "runner/core/error.h"

namespace runner::cmd {

// The longest first line read; a longer one is refused rather than cut.
inline constexpr size_t kMaxTokenLine = 64 * 1024;

// The first line of `in`, without its line break (and a carriage return
// before it) and trimmed of surrounding white space. Nothing after the first
// line break is consumed by this function's logic. Errors: a read failure or
// a line longer than kMaxTokenLine.
core::Result<std::string> ReadTokenLine(std::istream& in);

}  // namespace runner::cmd
