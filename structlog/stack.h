// A text dump of the calling thread's stack, for the trace operations:
// Boost.Stacktrace on the libbacktrace that comes with GCC.
#pragma once

#include <cstddef>
#include <string>

namespace structlog {

// The longest dump kept; the rest is cut.
inline constexpr size_t kStackDumpLimit = 102400;

// One line per frame, innermost first: "0# ns::f(int) at file.cc:12". Only
// this thread's stack. The first dump in a thread reads the program's debug
// information, which takes a while.
std::string CallerTraceback();

}  // namespace structlog
