/*
 * Runs real programs through the system process executor and checks their results, output, errors,
 * environment, signal state and behaviour under a cancel. Simple cases go through a helper that
 * blocks until the program has ended and returns the result with both streams' text. Cancel cases
 * run the call on a second thread, so that the test can wait for a marker in the output, cancel
 * the context and then wait for the result. The collecting sink is what the two threads share
 * there, so its text stays behind a mutex. The scripts depend on Linux's /proc and on the usual
 * shell tools.
 */
#include "runner/native/process_executor.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/context.h"
#include "core/osfile.h"
#include "core/text.h"
#include "runner/spawn/spawn.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/proc_status.h"
#include "testsupport/temp_dir.h"

namespace runner::native {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects one stream; can tell a waiting test when a marker has arrived.
class Collector : public output::ByteWriter {
 public:
  // Reports the whole chunk as taken: the executor turns any smaller count without an error into
  // "short write" and fails the run.
  output::WriteResult Write(std::string_view chunk) override {
    std::lock_guard lock(mu_);
    text_.append(chunk);
    cv_.notify_all();
    return {chunk.size(), std::nullopt};
  }
  output::ByteWriter* Sink() { return this; }
  // Returns a copy made under the lock, so a test can look at the output while Execute is still
  // writing on another thread.
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Searches all the text so far, not the newest chunk: a marker that came before the call, or was
  // split over two chunks, is found too. False after 60 seconds without it.
  bool WaitFor(const std::string& marker) {
    std::unique_lock lock(mu_);
    return testsupport::WaitFor(cv_, lock, std::chrono::seconds(60),
                                [&] { return text_.find(marker) != std::string::npos; });
  }

 private:
  // Guards text_; mutable so that the const Text() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

struct Outcome {
  core::Result<ExecuteResult> result;
  std::string out;
  std::string err;
};

// Runs `command` to its end on the calling thread. The map gives each name once, as
// ExecuteOptions::env asks, and in name order, which the environment test's expected text relies
// on.
Outcome RunProgram(std::vector<std::string> command, std::map<std::string, std::string> env = {},
                   std::string work_dir = "",
                   const core::Context& ctx = core::Context::Background()) {
  Collector out, err;
  // A named local, because ExecuteOptions::env is only a span over it and must stay valid until
  // Execute returns.
  const std::vector<spawn::EnvVar> vars(env.begin(), env.end());
  // Filled by position: command, env, work_dir, stdout, stderr. The rest keep their defaults, so
  // there is no start callback and no cgroup.
  ExecuteOptions options{std::move(command), vars, std::move(work_dir), out.Sink(), err.Sink()};
  auto result = SystemProcessExecutor()->Execute(ctx, options);
  return Outcome{std::move(result), out.Text(), err.Text()};
}

// Runs Execute on a thread of its own so a test can cancel it midway; a
// generous limit turns a hang into a failure instead of a stuck suite.
class Background {
 public:
  // The options must be complete before std::async, since the new thread reads them through `this`
  // from then on. For the same reason the object must stay where it is while the call runs.
  Background(std::vector<std::string> command, core::Context ctx) {
    options_.command = std::move(command);
    options_.stdout_writer = out.Sink();
    options_.stderr_writer = err.Sink();
    future_ = std::async(std::launch::async,
                         [this, ctx] { return SystemProcessExecutor()->Execute(ctx, options_); });
  }
  // Empty when Execute is still running after 60 seconds. Calling it again after it gave a result
  // is not allowed: get() takes the value out of the future.
  std::optional<core::Result<ExecuteResult>> Wait() {
    if (future_.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return std::nullopt;
    return future_.get();
  }
  Collector out, err;

 private:
  ExecuteOptions options_;
  // Declared last, so destroyed first: the destructor of a future from std::async waits for its
  // thread, which still uses the options and the collectors above.
  std::future<core::Result<ExecuteResult>> future_;
};

TEST(ProcessExecutorTest, ArgumentsArriveUnchanged) {
  // printf repeats its format for each argument, so every one of the six ends in a bar. The empty
  // last argument shows as the second of the two closing bars; had a shell been in between, $HOME
  // and * would have been expanded.
  Outcome run = RunProgram({"printf", "%s|", "a b", "\"quoted\"", "$HOME", "'single'", "*", ""});
  ASSERT_TRUE(run.result) << run.result.error().Message();
  EXPECT_EQ(run.result->exit_code, 0);
  EXPECT_EQ(run.out, "a b|\"quoted\"|$HOME|'single'|*||");
}

TEST(ProcessExecutorTest, SingleElementRunsWithoutArgumentsInWorkDir) {
  testsupport::TempDir dir;
  Outcome run = RunProgram({"pwd"}, {}, dir.str());
  ASSERT_TRUE(run.result) << run.result.error().Message();
  // Canonical, because the temporary directory may be reached through a symbolic link, while pwd,
  // given no PWD in its environment, reports the resolved path.
  EXPECT_EQ(run.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessExecutorTest, RelativeProgramIsTakenFromWorkDir) {
  testsupport::TempDir dir;
  auto script = dir.Write("bin/hello", "#!/bin/sh\necho hello from $0\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  Outcome run = RunProgram({"./bin/hello"}, {}, dir.str());
  ASSERT_TRUE(run.result) << run.result.error().Message();
  // $0 is the path the script was started by, so this also shows that the relative name was passed
  // on as given, not made absolute.
  EXPECT_EQ(run.out, "hello from ./bin/hello\n");
}

// Ending badly is still a result, not an error: a nonzero status comes back as it is, and a
// signal, whichever it was, as -1. `$$` is the shell itself, so the kill hits the very process
// that Execute waits for.
TEST(ProcessExecutorTest, ExitCodes) {
  struct Case {
    std::string script;
    int exit_code;
  } cases[] = {
      {"exit 0", 0},      {"exit 3", 3},         {"exit 255", 255},
      {"kill -9 $$", -1}, {"kill -TERM $$", -1}, {"echo out; echo err >&2; exit 1", 1},
  };
  for (const Case& c : cases) {
    Outcome run = RunProgram({"sh", "-c", c.script});
    ASSERT_TRUE(run.result) << c.script << ": " << run.result.error().Message();
    EXPECT_EQ(run.result->exit_code, c.exit_code) << c.script;
  }
  Outcome both = RunProgram({"sh", "-c", "echo out; echo err >&2"});
  EXPECT_EQ(both.out, "out\n");
  EXPECT_EQ(both.err, "err\n");
}

// The cases follow the order of Execute's checks: its arguments, then the start, and the working
// directory only once the start has failed. For a working directory that is a plain file, stat
// succeeds, so the start's own error comes through instead of "does not exist".
TEST(ProcessExecutorTest, ErrorsBeforeAnExitStatus) {
  testsupport::TempDir dir;
  auto plain_file = dir.Write("file", "x");
  auto [cancelled, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before any case runs, so the context has already ended when Execute is called.
  cancel();
  Collector sink;
  struct Case {
    std::string name;
    ExecuteOptions options;
    core::Context ctx;
    std::string message_prefix;
  } cases[] = {
      {"empty command",
       {{}, {}, "", sink.Sink(), sink.Sink()},
       core::Context::Background(),
       "command array is empty"},
      {"no stdout",
       {{"true"}, {}, "", nullptr, sink.Sink()},
       core::Context::Background(),
       "stdout writer is required"},
      {"no stderr",
       {{"true"}, {}, "", sink.Sink(), nullptr},
       core::Context::Background(),
       "stderr writer is required"},
      {"missing program",
       {{"no-such-program-for-this-test"}, {}, "", sink.Sink(), sink.Sink()},
       core::Context::Background(),
       "failed to start command: exec: \"no-such-program-for-this-test\": executable file not "
       "found in $PATH"},
      {"missing path",
       {{"/no/such/program"}, {}, "", sink.Sink(), sink.Sink()},
       core::Context::Background(),
       "failed to start command: exec \"/no/such/program\": no such file or directory"},
      {"missing work dir",
       {{"true"}, {}, dir.str() + "/missing", sink.Sink(), sink.Sink()},
       core::Context::Background(),
       "working directory does not exist: stat " + dir.str() + "/missing"},
      {"work dir is a file",
       {{"true"}, {}, plain_file.string(), sink.Sink(), sink.Sink()},
       core::Context::Background(),
       "failed to start command: "},
      {"cancelled before start",
       {{"true"}, {}, "", sink.Sink(), sink.Sink()},
       cancelled,
       "failed to start command: context canceled"},
  };
  // Only the beginning is compared, since some messages go on with text from the system, such as
  // the reason stat failed.
  for (const Case& c : cases) {
    auto result = SystemProcessExecutor()->Execute(c.ctx, c.options);
    ASSERT_FALSE(result) << c.name;
    EXPECT_THAT(result.error().Message(), StartsWith(c.message_prefix)) << c.name;
  }
  // Index 7 is "cancelled before start"; a case added ahead of it moves the index. This run checks
  // that the cause can be found inside the error, which the message alone does not show.
  auto result = SystemProcessExecutor()->Execute(cancelled, cases[7].options);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(core::Canceled()));
  EXPECT_EQ(sink.Text(), "");
}

// True once the process has ended: a zombie not yet reaped, or gone.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // No readable stat means that the process has been reaped and its entry is gone.
  if (!std::getline(stat, text)) return true;
  // The name stands in parentheses and may itself hold spaces or parentheses, so the last ')' is
  // the one that closes it. In "42 (a) b) Z 1" the state letter is two places after that one: 'Z'.
  const size_t name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'Z';
}

TEST(ProcessExecutorTest, OutputWrittenJustBeforeExitArrivesInFull) {
  // The sink holds the first chunk of standard output until the process has
  // ended, so the rest of both outputs (each within a pipe's capacity) is
  // still in flight when the process could be reaped.
  testsupport::TempDir dir;
  // The shell writes its own id here, since standard output is what the sink holds back.
  const std::string pid_file = dir.str() + "/pid";
  ExecuteOptions options;
  options.command = {"sh", "-c",
                     "echo $$ > " + pid_file +
                         "; head -c 60000 /dev/zero; printf out-end; "
                         "head -c 60000 /dev/zero >&2; printf err-end >&2"};
  struct HoldingCollector : Collector {
    output::WriteResult Write(std::string_view chunk) override {
      // Only the first chunk waits. One loop serves both pipes on this thread, so while it is held
      // here nothing is read from standard error either.
      if (chunks++ == 0) hold();
      return Collector::Write(chunk);
    }
    std::function<void()> hold;
    int chunks = 0;
  } out_sink;
  out_sink.hold = [&] {
    pid_t pid = 0;
    // The file may not exist yet, or may still be empty, when it is first looked at; the read
    // fails until a number is there.
    EXPECT_TRUE(testsupport::Eventually([&] {
      std::ifstream in(pid_file);
      return static_cast<bool>(in >> pid);
    }));
    // The check for a positive id matters: with 0, Ended would find no /proc/0/stat and take the
    // process for ended.
    EXPECT_TRUE(testsupport::Eventually([&] { return pid > 0 && Ended(pid); }));
  };
  Collector err_sink;
  options.stdout_writer = &out_sink;
  options.stderr_writer = &err_sink;
  auto result = SystemProcessExecutor()->Execute(core::Context::Background(), options);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->exit_code, 0);
  std::string out = out_sink.Text(), err = err_sink.Text();
  // 60000 zero bytes and the 7 characters of "out-end". That is below the 65536 bytes a Linux pipe
  // holds by default, so the shell can write everything and exit while nobody reads.
  EXPECT_EQ(out.size(), 60000u + 7);
  EXPECT_TRUE(out.ends_with("out-end"));
  EXPECT_EQ(err.size(), 60000u + 7);
  EXPECT_TRUE(err.ends_with("err-end"));
}

TEST(ProcessExecutorTest, EnvironmentIsExactlyTheGivenMap) {
  // Gives the runner a variable that must not show up in the child: the empty map below has to
  // print nothing at all.
  ASSERT_EQ(setenv("HOME", "/home/runner-test", 1), 0);
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{{"A", "1"}, {"B", "x y"}, {"EMPTY", ""}}, "A=1\nB=x y\nEMPTY=\n"},
      // The program is found through the runner's PATH, not the given one.
      {{{"PATH", "/nowhere"}}, "PATH=/nowhere\n"},
  };
  for (const Case& c : cases) {
    // `env` runs directly, not from a shell, which could add variables of its own to the listing.
    Outcome run = RunProgram({"env"}, c.env);
    ASSERT_TRUE(run.result) << run.result.error().Message();
    EXPECT_EQ(run.out, c.expected);
  }
}

TEST(ProcessExecutorTest, ChildStartsWithDefaultSignalsOwnGroupAndNoInheritedFds) {
  // What a runner does at start-up: ignore SIGPIPE, block and handle others.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // Kept so that the test process gets its own signal setup back after the runs, before their
  // results are checked.
  struct sigaction old_pipe, old_usr2;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_usr2), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  // A descriptor opened without close-on-exec, like a careless library's.
  int leaked = open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are the child's standard streams, which exist in any case; only a higher
  // number can show a leak.
  ASSERT_GE(leaked, 3);

  Outcome status = RunProgram({"cat", "/proc/self/status"});
  Outcome stat = RunProgram({"cat", "/proc/self/stat"});
  Outcome fd = RunProgram({"sh", "-c", "test -e /proc/self/fd/" + std::to_string(leaked)});
  // Without arguments, cat copies standard input. Ending with status 0 and no output shows that
  // the step finds its input at its end and does not read the runner's.
  Outcome stdin_read = RunProgram({"cat"});

  close(leaked);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);

  ASSERT_TRUE(status.result);
  auto fields = testsupport::ProcStatusFields(status.out);
  // Both fields are hexadecimal masks in which signal n is bit n-1, and both settings would
  // survive an exec. On x86 and Arm, the blocked SIGUSR1 (10) and SIGTERM (15) alone would read
  // 0000000000004200.
  EXPECT_EQ(fields["SigBlk"], "0000000000000000");
  EXPECT_EQ(fields["SigIgn"], "0000000000000000");

  ASSERT_TRUE(stat.result);
  // Skips the id and the name in parentheses, leaving the state, the parent's id and the process
  // group as the next three words.
  std::istringstream stat_in(stat.out.substr(stat.out.rfind(')') + 2));
  std::string state, ppid, pgrp;
  stat_in >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, stat.out.substr(0, stat.out.find(' '))) << "the step leads its own group";

  ASSERT_TRUE(fd.result);
  // `test -e` exits with 1 when the path is missing, so 1 is the good outcome here.
  EXPECT_EQ(fd.result->exit_code, 1) << "descriptor " << leaked << " reached the step";

  ASSERT_TRUE(stdin_read.result);
  EXPECT_EQ(stdin_read.result->exit_code, 0);
  EXPECT_EQ(stdin_read.out, "");
}

// Under a cancel, Execute returns within the drain after the kill, however
// the step's descendants hold its output, and says that the output is
// incomplete. The kill reaches the step's process group: a process of a
// session of its own is left for the end of the job (job_processes.h).
TEST(ProcessExecutorTest, UnderCancelExecuteReturnsWithinTheDrainWithTheOutputIncomplete) {
  // The id printed is `$!`, the background process. It stays the same across setsid, which has no
  // need to fork when its caller leads no group, and across the exec of sleep.
  struct Case {
    std::string name;
    std::string script;  // prints "ready" and the process id to watch
    // Outside the step's process group: the kill does not reach it.
    bool leaves_the_group = false;
  } cases[] = {
      {"a background child holds stdout", "sleep 600 & echo ready $!"},
      {"a grandchild in a session of its own holds it",
       "setsid sleep 600 & echo ready $!; exec sleep 600", true},
      {"a child ignores SIGTERM", "sh -c \"trap '' TERM; exec sleep 600\" & echo ready $!; wait"},
      {"a double fork", "(sleep 600 & echo ready $!); exec sleep 600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Time on this clock moves only when the test advances it, so the drain cannot run out early
    // on a slow machine.
    testsupport::FakeClock clock;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background(clock));
    Background run({"sh", "-c", c.script}, ctx);
    // Waits for the newline, not for "ready": the id before it is then complete.
    ASSERT_TRUE(run.out.WaitFor("\n"));
    std::istringstream words(run.out.Text());
    std::string ready;
    pid_t watched = 0;
    ASSERT_TRUE(words >> ready >> watched);
    // Once it runs `sleep`, it has left what it was to leave.
    ASSERT_TRUE(testsupport::Eventually([&] {
      return core::TrimSpace(
                 core::ReadFile("/proc/" + std::to_string(watched) + "/comm").value_or("")) ==
             "sleep";
    }));
    cancel();
    // The drain's time passes on the context's clock.
    ASSERT_TRUE(clock.WaitForScheduled(1));
    // Only after the timer has been seen: time advanced before the drain is scheduled would not
    // count towards it.
    clock.Advance(spawn::kDrainAfterKill);
    auto result = run.Wait();
    ASSERT_TRUE(result.has_value()) << "Execute did not return after the drain";
    ASSERT_FALSE(*result);
    // The same error is expected whether the kill closed the pipes or a survivor still holds them.
    // Its message ends with the context's error, and both causes can be found inside it.
    EXPECT_THAT(result->error().Message(), StartsWith("killed before its output ended"));
    EXPECT_THAT(result->error().Message(), testing::EndsWith(": context canceled"));
    EXPECT_TRUE(result->error().Is(ErrOutputIncomplete()));
    EXPECT_TRUE(result->error().Is(core::Canceled()));
    // The process in its own session outlives the group's kill, so the test ends it itself;
    // otherwise it would sleep on for up to ten minutes.
    if (c.leaves_the_group) {
      EXPECT_TRUE(testsupport::ProcessRuns(watched));
      ::kill(watched, SIGKILL);
    } else {
      EXPECT_TRUE(testsupport::EventuallyEnded(watched));
    }
  }
}

// A step that closed its output and runs on is still bound to the context:
// its output is whole, its end the kill's.
TEST(ProcessExecutorTest, CancelEndsAStepThatClosedItsOutput) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  Background run({"sh", "-c", "echo ready $$; exec >/dev/null 2>&1; exec sleep 600"}, ctx);
  ASSERT_TRUE(run.out.WaitFor("\n"));
  // Cuts "ready " (6 characters) and the newline: "ready 123\n" has 10, so 3 are taken from
  // position 6, giving "123".
  const std::string pid = run.out.Text().substr(6, run.out.Text().size() - 7);
  // Once its pipes are closed, only the process is left to wait for.
  ASSERT_TRUE(testsupport::Eventually([&] {
    // The script redirects descriptor 1 first and then 2, so once 2 points at /dev/null neither is
    // a pipe any more. The error code keeps a link that cannot be read from throwing.
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + pid + "/fd/2", ec) == "/dev/null";
  }));
  cancel();
  auto result = run.Wait();
  ASSERT_TRUE(result.has_value()) << "Execute did not return after cancel";
  // A result and not an error, unlike the cancels above: both streams had ended before the cancel,
  // so no output is missing.
  ASSERT_TRUE(*result) << result->error().Message();
  EXPECT_EQ((*result)->exit_code, -1);
  EXPECT_EQ(run.out.Text(), "ready " + pid + "\n");
}

// One loop copies both streams: the sinks are written on the calling
// thread only, and a stream whose sink fails leaves the other to arrive
// whole and in order.
TEST(ProcessExecutorTest, StreamsAreCopiedOnTheCallingThreadAndOneFailureLeavesTheOther) {
  struct Broken : output::ByteWriter {
    output::WriteResult Write(std::string_view) override {
      return {0, core::Error::New("sink broke")};
    }
  };
  struct OnThread : Collector {
    output::WriteResult Write(std::string_view chunk) override {
      if (std::this_thread::get_id() != caller) ++other_threads;
      return Collector::Write(chunk);
    }
    // Taken when the sink is made, on the test's thread, which is also the one that calls Execute.
    std::thread::id caller = std::this_thread::get_id();
    int other_threads = 0;
  };
  // Lines on both streams in turns; writes to a closed pipe fail quietly.
  const std::string script =
      "trap '' PIPE; i=0; while [ $i -lt 2000 ]; do "
      "echo out$i 2>/dev/null; echo err$i >&2 2>/dev/null; i=$((i+1)); done";
  std::string lines[2];
  for (int i = 0; i < 2000; ++i) {
    lines[0] += "out" + std::to_string(i) + "\n";
    lines[1] += "err" + std::to_string(i) + "\n";
  }
  // Which sink fails: -1 neither, 0 standard output, 1 standard error. The script ignores SIGPIPE,
  // so that it goes on writing to the healthy stream after the other's pipe is closed.
  for (int broken_stream : {-1, 0, 1}) {
    SCOPED_TRACE(broken_stream);
    Broken broken;
    OnThread sinks[2];
    ExecuteOptions options;
    options.command = {"sh", "-c", script};
    // The cast gives both branches one type; pointers to two unrelated sinks have none in common.
    options.stdout_writer =
        broken_stream == 0 ? static_cast<output::ByteWriter*>(&broken) : &sinks[0];
    options.stderr_writer =
        broken_stream == 1 ? static_cast<output::ByteWriter*>(&broken) : &sinks[1];
    auto result = SystemProcessExecutor()->Execute(core::Context::Background(), options);
    if (broken_stream < 0) {
      ASSERT_TRUE(result) << result.error().Message();
      EXPECT_EQ(result->exit_code, 0);
    } else {
      // The failed copy decides the outcome even though the script goes through all its lines: an
      // exit status alone would hide the missing output.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), std::string("error copying ") +
                                              (broken_stream == 0 ? "stdout" : "stderr") +
                                              ": sink broke");
      EXPECT_TRUE(result.error().Is(ErrOutputIncomplete()));
    }
    for (int stream : {0, 1}) {
      if (stream == broken_stream) continue;
      EXPECT_EQ(sinks[stream].Text(), lines[stream]) << stream;
      EXPECT_EQ(sinks[stream].other_threads, 0) << stream;
    }
  }
}

TEST(ProcessExecutorTest, FailingSinkEndsTheProcess) {
  // An endless writer: without the kill it would run on after Execute.
  ExecuteOptions options;
  // The script never ends by itself, so Execute can return only if the failed sink cuts the run
  // short.
  options.command = {"sh", "-c", "echo started >&2; while :; do echo y; done"};
  struct Broken : output::ByteWriter {
    output::WriteResult Write(std::string_view) override {
      return {0, core::Error::New("sink broke")};
    }
  } broken;
  // A writer that takes less than it was given without saying why.
  struct Short : output::ByteWriter {
    // For the two bytes of "y\n" it reports one and no error. The count is all that gives it away,
    // and the executor makes "short write" of it.
    output::WriteResult Write(std::string_view p) override { return {p.size() / 2, std::nullopt}; }
  } short_writer;
  Collector err;
  options.stdout_writer = &broken;
  options.stderr_writer = &err;
  auto result = SystemProcessExecutor()->Execute(core::Context::Background(), options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "error copying stdout: sink broke");

  // The roles are swapped: standard output now goes to the healthy collector and standard error to
  // the failing sink, so both directions are covered.
  options.stdout_writer = &err;
  options.stderr_writer = &short_writer;
  options.command = {"sh", "-c", "echo started; while :; do echo y >&2; done"};
  result = SystemProcessExecutor()->Execute(core::Context::Background(), options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "error copying stderr: short write");
}

}  // namespace
}  // namespace runner::native
