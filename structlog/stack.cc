#include "structlog/stack.h"

// Function names, files and lines from the debug information through
// libbacktrace; without it frames show addresses only.
#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>

namespace structlog {

std::string CallerTraceback() {
  std::string dump = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  if (dump.size() > kStackDumpLimit) dump.resize(kStackDumpLimit);
  return dump;
}

}  // namespace structlog
