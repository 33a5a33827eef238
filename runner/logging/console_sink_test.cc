#include "runner/logging/console_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace runner::logging {
namespace {

// With the default SIGPIPE action, writing into a pipe nobody reads would
// end this test process.
TEST(ConsoleSink, BrokenPipeFailsQuietly) {
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_FALSE(WriteNoSigpipe(fds[1], "nobody reads this\n"));
  FdSink(fds[1]).Write("nor this\n");
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  ::close(fds[1]);
}

TEST(ConsoleSink, ClosedDescriptorFailsQuietlyAndAWorkingOneGetsAll) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int closed = ::dup(fds[1]);
  ::close(closed);
  EXPECT_FALSE(WriteNoSigpipe(closed, "x\n"));
  EXPECT_TRUE(WriteNoSigpipe(fds[1], "hello\n"));
  ::close(fds[1]);
  char buf[16] = {};
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "hello\n");
  ::close(fds[0]);
}

}  // namespace
}  // namespace runner::logging
