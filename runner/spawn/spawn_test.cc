#include "runner/spawn/spawn.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "core/osfile.h"
#include "core/text.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/proc_status.h"
#include "testsupport/scratch_cgroup.h"
#include "testsupport/temp_dir.h"

namespace runner::spawn {
namespace {

using ::testing::StartsWith;

struct Outcome {
  pid_t pid = -1;
  std::string out;
  std::string err;
  Ended ended;
};

std::string ReadToEnd(core::UniqueFd& fd) {
  if (!fd.ok()) return "";
  auto text = core::ReadAll(fd.get(), "pipe");
  return text ? *text : "read failed: " + text.error().Message();
}

// Starts `options` and collects its pipes (small outputs: one after the
// other) and how it ended.
core::Result<Outcome> RunToEnd(const Options& options) {
  auto process = Start(core::Context::Background(), options);
  if (!process) return core::Fail(process.error());
  Outcome run;
  run.pid = process->pid();
  run.out = ReadToEnd(process->stdout_pipe());
  run.err = ReadToEnd(process->stderr_pipe());
  auto ended = process->Reap();
  if (!ended) return core::Fail(ended.error());
  run.ended = *ended;
  return run;
}

// The process group of a /proc/<pid>/stat text (its fifth field).
pid_t GroupOf(const std::string& stat) {
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid;
  pid_t group = -1;
  rest >> state >> ppid >> group;
  return group;
}

Options Command(std::vector<std::string> argv) {
  Options options;
  options.argv = std::move(argv);
  options.stdout_to = Output::Pipe();
  options.stderr_to = Output::Pipe();
  return options;
}

// What a runner does at start-up, undone when the test ends: SIGPIPE and
// SIGUSR2 ignored, and the last real-time signal, as a parent of the
// runner's may leave one; SIGUSR1 and SIGTERM blocked, and a descriptor
// opened without close-on-exec, like a careless library's.
class RunnerLikeParent {
 public:
  RunnerLikeParent() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe_);
    sigaction(SIGUSR2, &ignore, &old_usr2_);
    sigaction(SIGRTMAX, &ignore, &old_rtmax_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
  }
  ~RunnerLikeParent() {
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    sigaction(SIGPIPE, &old_pipe_, nullptr);
    sigaction(SIGUSR2, &old_usr2_, nullptr);
    sigaction(SIGRTMAX, &old_rtmax_, nullptr);
  }
  core::UniqueFd leaked{::open("/dev/null", O_RDONLY)};

 private:
  struct sigaction old_pipe_ {};
  struct sigaction old_usr2_ {};
  struct sigaction old_rtmax_ {};
  sigset_t old_mask_{};
};

// The two ways a child starts: posix_spawn, or clone3 into a cgroup.
struct StartMode {
  std::string name;
  int cgroup;
};

// Both modes, the second with a cgroup of the test's (the tests run as root).
std::vector<StartMode> StartModes(const std::optional<testsupport::ScratchCgroup>& cgroup) {
  std::vector<StartMode> modes = {{"posix_spawn", -1}};
  if (cgroup) modes.push_back({"clone3 into a cgroup", cgroup->fd()});
  return modes;
}

std::optional<testsupport::ScratchCgroup> TestCgroup() {
  auto made = testsupport::ScratchCgroup::Make();
  EXPECT_TRUE(made) << "no cgroup for the test: " << made.error().Message();
  if (!made) return std::nullopt;
  return std::move(*made);
}

TEST(SpawnTest, ChildGetsExactlyWhatItIsGiven) {
  testsupport::TempDir dir;
  RunnerLikeParent parent;
  const std::optional<testsupport::ScratchCgroup> cgroup = TestCgroup();
  ASSERT_GE(parent.leaked.get(), 3);
  ASSERT_EQ(setenv("HOME", "/home/runner-test", 1), 0);
  const std::string written_path = dir.str() + "/written";
  core::UniqueFd written(::open(written_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(written.ok());

  struct Case {
    std::string name;
    Options options;
    std::function<void(const Outcome&)> check;
  };
  auto with = [](Options options, const std::function<void(Options&)>& change) {
    change(options);
    return options;
  };
  Case cases[] = {
      {"exact environment, in order",
       with(Command({"env"}),
            [](Options& o) {
              o.env = {"B=x y", "A=1", "EMPTY="};
            }),
       [](const Outcome& r) { EXPECT_EQ(r.out, "B=x y\nA=1\nEMPTY=\n"); }},
      {"variables given as views, after the entries",
       with(Command({"env"}),
            [](Options& o) {
              static const EnvVar vars[] = {{"Z", "last=1"}, {"EMPTY", ""}, {"A", "x y"}};
              o.env = {"B=2"};
              o.vars = vars;
            }),
       [](const Outcome& r) { EXPECT_EQ(r.out, "B=2\nZ=last=1\nEMPTY=\nA=x y\n"); }},
      {"empty environment", Command({"env"}), [](const Outcome& r) { EXPECT_EQ(r.out, ""); }},
      {"arguments unchanged, program from the runner's PATH",
       Command({"printf", "%s|", "a b", "\"q\"", "$HOME", "*", ""}),
       [](const Outcome& r) { EXPECT_EQ(r.out, "a b|\"q\"|$HOME|*||"); }},
      {"stdin bytes delivered, then the end",
       with(Command({"cat"}),
            [](Options& o) { o.stdin_bytes = std::string("line one\nno end\0byte", 20); }),
       [](const Outcome& r) { EXPECT_EQ(r.out, std::string("line one\nno end\0byte", 20)); }},
      {"stdin larger than a default pipe",
       with(Command({"wc", "-c"}),
            [](Options& o) { o.stdin_bytes = std::string(200 * 1024, 'x'); }),
       [](const Outcome& r) { EXPECT_EQ(core::TrimSpace(r.out), "204800"); }},
      {"no stdin bytes: the null device", Command({"cat"}),
       [](const Outcome& r) {
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(r.ended.exit_code, 0);
       }},
      {"signals at their defaults, none blocked", Command({"cat", "/proc/self/status"}),
       [](const Outcome& r) {
         auto fields = testsupport::ProcStatusFields(r.out);
         EXPECT_EQ(fields["SigIgn"], "0000000000000000");
         EXPECT_EQ(fields["SigBlk"], "0000000000000000");
       }},
      {"own process group",
       with(Command({"cat", "/proc/self/stat"}), [](Options& o) { o.own_group = true; }),
       [](const Outcome& r) { EXPECT_EQ(GroupOf(r.out), r.pid); }},
      {"the runner's process group", Command({"cat", "/proc/self/stat"}),
       [](const Outcome& r) { EXPECT_EQ(GroupOf(r.out), ::getpgrp()); }},
      {"no descriptor of the runner's",
       Command({"sh", "-c", "test -e /proc/self/fd/" + std::to_string(parent.leaked.get())}),
       [](const Outcome& r) { EXPECT_EQ(r.ended.exit_code, 1); }},
      {"working directory", with(Command({"pwd"}), [&](Options& o) { o.work_dir = dir.str(); }),
       [&](const Outcome& r) {
         EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\n");
       }},
      {"output to a given descriptor and the null device",
       with(Command({"sh", "-c", "echo to-file; echo dropped >&2"}),
            [&](Options& o) {
              o.stdout_to = Output::To(written.get());
              o.stderr_to = Output::Null();
            }),
       [&](const Outcome& r) {
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(r.err, "");
         EXPECT_EQ(dir.Read("written"), "to-file\n");
       }},
      {"exit status", Command({"sh", "-c", "echo err >&2; exit 3"}),
       [](const Outcome& r) {
         EXPECT_EQ(r.err, "err\n");
         EXPECT_EQ(r.ended.exit_code, 3);
         EXPECT_EQ(r.ended.signal, 0);
       }},
      {"ended by a signal", Command({"sh", "-c", "kill -TERM $$"}),
       [](const Outcome& r) {
         EXPECT_EQ(r.ended.exit_code, -1);
         EXPECT_EQ(r.ended.signal, SIGTERM);
       }},
  };
  for (const StartMode& mode : StartModes(cgroup)) {
    for (Case& c : cases) {
      SCOPED_TRACE(mode.name + ": " + c.name);
      Options options = c.options;
      options.cgroup = mode.cgroup;
      ASSERT_EQ(::ftruncate(written.get(), 0), 0);
      ASSERT_EQ(::lseek(written.get(), 0, SEEK_SET), 0);
      auto run = RunToEnd(options);
      ASSERT_TRUE(run) << run.error().Message();
      c.check(*run);
    }
  }
}

TEST(SpawnTest, StartFailuresNameTheirCause) {
  testsupport::TempDir dir;
  auto [cancelled, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  struct Case {
    std::string name;
    Options options;
    core::Context ctx;
    std::string message;  // a prefix of the error's text
  };
  std::vector<Case> cases = {
      {"missing program", Command({"no-such-program-for-this-test"}), core::Context::Background(),
       "failed to start command: exec: \"no-such-program-for-this-test\": executable file not "
       "found in $PATH"},
      {"missing path", Command({"/no/such/program"}), core::Context::Background(),
       "failed to start command: exec \"/no/such/program\": no such file or directory"},
      {"no program", Command({}), core::Context::Background(),
       "failed to start command: no program"},
      {"ended context", Command({"true"}), cancelled, "failed to start command: context canceled"},
  };
  // Every set-up call, each made to fail in turn.
  for (std::string_view call :
       {"posix_spawn_file_actions_init", "posix_spawnattr_init", "posix_spawn_file_actions_adddup2",
        "posix_spawn_file_actions_addopen", "posix_spawn_file_actions_addclosefrom_np",
        "posix_spawnattr_setsigmask", "posix_spawnattr_setsigdefault", "posix_spawnattr_setflags",
        "posix_spawn_file_actions_addchdir_np", "posix_spawnattr_setpgroup"}) {
    Options options = Command({"true"});
    options.stderr_to = Output::Null();
    options.work_dir = dir.str();
    options.own_group = true;
    options.fail_call_for_test = call;
    cases.push_back({std::string(call), options, core::Context::Background(),
                     "failed to start command: " + std::string(call) + ": invalid argument"});
  }
  // The same for a child started into a cgroup, whose set-up calls are the
  // child's own.
  std::optional<testsupport::ScratchCgroup> cgroup = TestCgroup();
  if (cgroup) {
    Options into = Command({"/no/such/program"});
    into.cgroup = cgroup->fd();
    cases.push_back({"missing path, into a cgroup", into, core::Context::Background(),
                     "failed to start command: exec \"/no/such/program\": no such file or "
                     "directory"});
    into.argv = {"true"};
    into.work_dir = dir.str() + "/missing";
    cases.push_back(
        {"missing working directory, into a cgroup", into, core::Context::Background(),
         "failed to start command: chdir " + into.work_dir + ": no such file or directory"});
    for (std::string_view call : {"rt_sigaction", "open /dev/null", "dup2", "close_range", "chdir",
                                  "setpgid", "rt_sigprocmask", "execve"}) {
      Options options = Command({"true"});
      options.work_dir = dir.str();
      options.own_group = true;
      options.cgroup = cgroup->fd();
      options.fail_call_for_test = call;
      const std::string shown = call == "chdir"    ? "chdir " + dir.str()
                                : call == "execve" ? "exec " + core::Quote(*LookPath("true"))
                                                   : std::string(call);
      cases.push_back({std::string(call) + ", into a cgroup", options, core::Context::Background(),
                       "failed to start command: " + shown + ": invalid argument"});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = Start(c.ctx, c.options);
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().Message(), StartsWith(c.message));
  }
  EXPECT_TRUE(Start(cancelled, Command({"true"})).error().Is(core::Canceled()));
  // A child that failed before its program ran was reaped.
  if (cgroup) {
    auto left = cgroup->cgroup().Processes();
    ASSERT_TRUE(left) << left.error().Message();
    EXPECT_THAT(*left, testing::IsEmpty());
  }
}

bool IsZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  return std::getline(stat, line) && line.substr(line.rfind(')') + 2, 1) == "Z";
}

TEST(SpawnTest, WaitLeavesTheChildUnreapedUntilReapAndKillReachesTheGroup) {
  Options options = Command({"sh", "-c", "sleep 600 & echo $!; wait"});
  options.own_group = true;
  auto process = Start(core::Context::Background(), options);
  ASSERT_TRUE(process) << process.error().Message();
  std::string line;
  char c;
  while (::read(process->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);

  process->Kill();
  ASSERT_TRUE(process->WaitEnded());
  EXPECT_TRUE(IsZombie(process->pid())) << "waited for, but not reaped";
  auto ended = process->Reap();
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_EQ(ended->exit_code, -1);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(process->pid())));
  // The grandchild was sent the kill with the group: it ends soon after its
  // parent (not necessarily before the parent's end is seen), and, reaped by
  // init, may stay a zombie for a moment.
  EXPECT_EQ(ReadToEnd(process->stdout_pipe()), "");
  EXPECT_TRUE(testsupport::Eventually([grandchild] {
    return !std::filesystem::exists("/proc/" + std::to_string(grandchild)) || IsZombie(grandchild);
  }));
}

TEST(SpawnTest, ADroppedChildIsKilledAndReaped) {
  pid_t pid = -1;
  {
    auto process = Start(core::Context::Background(), Command({"sleep", "600"}));
    ASSERT_TRUE(process) << process.error().Message();
    pid = process->pid();
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

// Reads lines of a pipe until `count` have come.
std::vector<std::string> ReadLines(core::UniqueFd& pipe, size_t count) {
  std::vector<std::string> lines(1);
  char c;
  while (lines.size() <= count && ::read(pipe.get(), &c, 1) == 1) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  lines.pop_back();
  return lines;
}

// Inside its cgroup from the start, the child cannot leave it for the
// runner's by anything it does: its first read of /proc/self/cgroup shows
// it there, and what it started in a new session and what a double fork
// handed to init are there too.
TEST(SpawnTest, AChildBoundForACgroupStartsInsideAndAllItStartsStaysThere) {
  std::optional<testsupport::ScratchCgroup> cgroup = TestCgroup();
  ASSERT_TRUE(cgroup);
  Options options =
      Command({"sh", "-c",
               "while read l; do case $l in 0::*) echo \"$l\";; esac; done < /proc/self/cgroup; "
               "setsid sleep 600 & echo $!; (sleep 600 & echo $!); wait"});
  options.own_group = true;
  options.cgroup = cgroup->fd();
  auto process = Start(core::Context::Background(), options);
  ASSERT_TRUE(process) << process.error().Message();
  const std::vector<std::string> lines = ReadLines(process->stdout_pipe(), 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "0::" + cgroup->hierarchy_path());
  const pid_t escaped = std::stoi(lines[1]);
  const pid_t orphan = std::stoi(lines[2]);
  ASSERT_TRUE(testsupport::ProcessRuns(escaped));
  ASSERT_TRUE(testsupport::ProcessRuns(orphan));
  // Once both run `sleep`, the setsid has happened and the subshell is gone.
  EXPECT_TRUE(testsupport::Eventually([&] {
    for (pid_t pid : {escaped, orphan}) {
      auto comm = core::ReadFile("/proc/" + std::to_string(pid) + "/comm");
      if (!comm || core::TrimSpace(*comm) != "sleep") return false;
    }
    auto inside = cgroup->cgroup().Processes();
    return inside && testing::Matches(
                         testing::UnorderedElementsAre(process->pid(), escaped, orphan))(*inside);
  }));

  // The process group's kill leaves the session of its own.
  process->Kill();
  auto ended = process->Reap();
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_TRUE(testsupport::EventuallyEnded(orphan));
  EXPECT_TRUE(testsupport::ProcessRuns(escaped));
  ASSERT_TRUE(cgroup->cgroup().KillAll(core::Context::Background()));
  EXPECT_TRUE(testsupport::EventuallyEnded(escaped));
}

// Collects the output a sink receives, for a test on another thread.
class Received {
 public:
  Sink Into() {
    return [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      text_.append(chunk);
      return core::Ok();
    };
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Once the context ends, the child is killed and what its pipes still hold
// is copied; then the pipes are closed, whatever holds them, when the
// drain's time has passed on the context's clock.
TEST(CommunicateTest, AfterTheContextEndsThePipesAreDrainedForABoundedTime) {
  testsupport::TempDir dir;
  const std::string written = dir.str() + "/written";
  struct Case {
    std::string name;
    std::string script;
    // The output the copy has at its end.
    std::function<void(const std::string&)> check;
    std::string cut_short;
    // Whether the test moves the clock past the drain.
    bool drain_ends = false;
  } cases[] = {
      // Everything is in the pipe before the cancel; the kill ends it.
      {"output in the pipe at the kill",
       "head -c 60000 /dev/zero; printf end; touch " + written + "; exec sleep 600",
       [](const std::string& out) {
         EXPECT_EQ(out.size(), 60003u);
         EXPECT_TRUE(out.ends_with("end"));
       },
       "killed before its output ended: context canceled"},
      // A process of a session of its own holds the pipe on.
      {"a descendant holds the pipe",
       "setsid sleep 600 & echo $!; touch " + written + "; exec sleep 600",
       [](const std::string& out) { EXPECT_GT(std::stoi(out), 0); },
       "killed before its output ended, still open 5s later: context canceled", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(written);
    testsupport::FakeClock clock;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background(clock));
    Options options = Command({"sh", "-c", c.script});
    options.own_group = true;
    auto process = Start(ctx, options);
    ASSERT_TRUE(process) << process.error().Message();
    Received out;
    // The first chunk waits until all is written, then ends the context.
    bool first = true;
    CopyOptions copy{.stdout_sink =
                         [&, into = out.Into()](std::string_view chunk) {
                           if (std::exchange(first, false)) {
                             EXPECT_TRUE(testsupport::Eventually(
                                 [&] { return std::filesystem::exists(written); }));
                             cancel();
                           }
                           return into(chunk);
                         },
                     .drain = std::chrono::seconds(5)};
    auto copied = std::async(std::launch::async, [&] { return process->Communicate(ctx, copy); });
    // The drain's timer, then its time.
    ASSERT_TRUE(clock.WaitForScheduled(1));
    if (c.drain_ends) clock.Advance(std::chrono::seconds(5));
    ASSERT_EQ(copied.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    Communicated result = copied.get();
    c.check(out.Text());
    ASSERT_TRUE(result.cut_short);
    EXPECT_EQ(result.cut_short->Message(), c.cut_short);
    EXPECT_TRUE(result.cut_short->Is(core::Canceled()));
    EXPECT_FALSE(result.stdout_error);
    EXPECT_FALSE(result.stderr_error);
    ASSERT_TRUE(result.ended) << result.ended.error().Message();
    EXPECT_EQ(result.ended->signal, SIGKILL);
    if (c.name == "a descendant holds the pipe") ::kill(std::stoi(out.Text()), SIGKILL);
  }
}

// A sink that refuses its stream ends the child, which would otherwise go on
// writing into a closed pipe unwatched; the other stream is copied to its end.
TEST(CommunicateTest, ASinkThatFailsEndsTheChild) {
  // Once its standard error has ended it writes on, never stopped by EPIPE.
  Options options = Command(
      {"sh", "-c", "echo err >&2; exec 2>&-; trap '' PIPE; while :; do echo y 2>/dev/null; done"});
  options.own_group = true;
  auto process = Start(core::Context::Background(), options);
  ASSERT_TRUE(process) << process.error().Message();
  Received err;
  Communicated result = process->Communicate(
      core::Context::Background(),
      {.stdout_sink = [](std::string_view) { return core::Status(core::Fail("sink broke")); },
       .stderr_sink = err.Into()});
  ASSERT_TRUE(result.stdout_error);
  EXPECT_EQ(result.stdout_error->Message(), "sink broke");
  EXPECT_FALSE(result.stderr_error);
  EXPECT_FALSE(result.cut_short);
  EXPECT_EQ(err.Text(), "err\n");
  ASSERT_TRUE(result.ended);
  EXPECT_EQ(result.ended->signal, SIGKILL);
}

TEST(LookPathTest, FindsProgramsInTheRunnersPath) {
  testsupport::TempDir dir;
  auto tool = dir.Write("bin/tool", "#!/bin/sh\n");
  dir.Write("notexec/tool", "");
  std::filesystem::create_directories(dir.path() / "dirs/tool");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const char* saved = std::getenv("PATH");
  std::string saved_path = saved ? saved : "";
  struct Case {
    std::string path;
    std::string name;
    std::string expected;  // "" means not found
  } cases[] = {
      {dir.str() + "/dirs:" + dir.str() + "/notexec:" + dir.str() + "/bin", "tool", tool.string()},
      {dir.str() + "/notexec", "tool", ""},
      {"", "tool", ""},
      {"", "./relative/tool", "./relative/tool"},
      {dir.str() + "/bin", "", ""},
  };
  for (const Case& c : cases) {
    setenv("PATH", c.path.c_str(), 1);
    auto found = LookPath(c.name);
    if (c.expected.empty()) {
      EXPECT_FALSE(found) << c.path;
    } else {
      ASSERT_TRUE(found) << c.path << ": " << found.error().Message();
      EXPECT_EQ(*found, c.expected);
    }
  }
  setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
}  // namespace runner::spawn
