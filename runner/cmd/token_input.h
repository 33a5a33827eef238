// Reading the registration token from standard input, so that it never
// appears on a command line (where every user of the machine can read it in
// the process list).
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace runner::cmd {

// The longest first line read; a longer one is refused rather than cut.
inline constexpr size_t kMaxTokenLine = size_t{64} * 1024;

// The first line read from the descriptor `fd`, without its line break (and a
// carriage return before it) and trimmed of surrounding white space. It is
// read one byte at a time: nothing after the first line break is taken from
// the descriptor. Errors: a failed read (with its cause) or a line longer
// than kMaxTokenLine.
core::Result<std::string> ReadTokenLine(int fd);

}  // namespace runner::cmd
