#include "runner/logging/console_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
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

// Whatever the thread's mask, a broken pipe's write leaves it as it was,
// takes back only the SIGPIPE it raised itself, and leaves one that was
// pending before it.
TEST(ConsoleSink, ABrokenPipeLeavesTheThreadsMaskAndPendingSignalsAsTheyWere) {
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  struct Case {
    const char* name;
    bool blocked;
    bool pending;
  } cases[] = {
      {"not blocked", false, false},
      {"blocked", true, false},
      {"blocked with one pending", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sigset_t pipe_set, before, after, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(c.blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipe_set, &before), 0);
    if (c.pending) {
      ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    EXPECT_FALSE(WriteNoSigpipe(fds[1], "nobody reads this\n"));
    ::close(fds[1]);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
    EXPECT_EQ(sigismember(&after, SIGPIPE), c.blocked ? 1 : 0);
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), c.pending ? 1 : 0);
    // Taken back (one at most: it does not queue) before the mask is put
    // back, which would deliver it.
    struct timespec no_wait = {0, 0};
    (void)sigtimedwait(&pipe_set, nullptr, &no_wait);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  }
}

// A file of its own for a sink, gone from its directory; -1 when none
// could be made.
int UnlinkedFile() {
  char name[] = "/tmp/console-sink-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd >= 0) ::unlink(name);
  return fd;
}

// A sink on a file gets every line whole.
TEST(ConsoleSink, ASinkOnAFileWritesEachLine) {
  const int fd = UnlinkedFile();
  ASSERT_GE(fd, 0);
  FdSink sink(fd);
  sink.Write("one\n");
  sink.Write("two\n");
  char buf[16] = {};
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 8);
  EXPECT_STREQ(buf, "one\ntwo\n");
  ::close(fd);
}

// A sink made on a file whose descriptor becomes a broken pipe later (the
// process's standard output redirected) fails quietly: no SIGPIPE ends the
// process.
TEST(ConsoleSink, ASinkWhoseFileBecomesABrokenPipeFailsQuietly) {
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  const int fd = UnlinkedFile();
  ASSERT_GE(fd, 0);
  FdSink sink(fd);
  sink.Write("to the file\n");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ASSERT_EQ(::dup2(fds[1], fd), fd);
  ::close(fds[1]);
  sink.Write("nobody reads this\n");
  ::close(fd);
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
