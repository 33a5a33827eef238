// The generated headers use names that system headers or common build flags
// like to define as macros: fields `major`/`minor` (glibc's
// <sys/sysmacros.h>) and the log levels DEBUG, ERROR and NONE. The build must
// define none of them, and the usual system headers must not either, or the
// generated code stops compiling.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "log/log.pb.h"
#include "version/version.pb.h"

#if defined(major) || defined(minor) || defined(DEBUG) || defined(ERROR) || defined(NONE)
#error "a macro hides a generated schema name"
#endif

#include <gtest/gtest.h>

namespace {

TEST(MacroNames, GeneratedNamesStayUsable) {
  api::version::Version v;
  v.set_major(1);
  v.set_minor(2);
  EXPECT_EQ(v.major() * 10 + v.minor(), 12u);
  EXPECT_EQ(api::log::DEBUG, 10);
  EXPECT_EQ(api::log::ERROR, 40);
  EXPECT_EQ(api::log::NONE, 0);
}

}  // namespace
