#include "runner/spawn/spawn.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX's part, sigaction and kill
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "core/duration.h"
#include "core/text.h"
#include "runner/spawn/cgroup.h"
#include "runner/spawn/wake.h"

extern char** environ;

namespace runner::spawn {

namespace {

using core::OsError;

// Every signal, glibc's own included. sigfillset leaves out the two
// real-time signals that glibc reserves for its threads, and posix_spawn then
// sets those to SIG_IGN in the child, where exec keeps them ignored; a child
// must start with every disposition at its default.
void FillAllSignals(sigset_t& set) {
  sigfillset(&set);
  constexpr int kBits = 8 * sizeof(set.__val[0]);
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    set.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  }
}

core::Error StartFailed(const core::Error& cause) {
  return core::Wrap(cause, "failed to start command");
}

// The bytes of standard input in a pipe of their own, its write end closed:
// the child reads them and then the end.
core::Result<core::UniqueFd> StdinPipe(const std::string& bytes) {
  auto pipe = core::MakePipe();
  if (!pipe) return core::Fail(pipe.error());
  const int capacity = ::fcntl(pipe->write.get(), F_GETPIPE_SZ);
  if (capacity < 0 || bytes.size() > static_cast<size_t>(capacity)) {
    if (::fcntl(pipe->write.get(), F_SETPIPE_SZ, static_cast<int>(bytes.size())) < 0) {
      return core::Fail("standard input of " + std::to_string(bytes.size()) +
                        " bytes does not fit a pipe");
    }
  }
  if (auto written = core::WriteAll(pipe->write.get(), "standard input", bytes); !written) {
    return core::Fail(written.error());
  }
  return std::move(pipe->read);
}

// The start of a child bound for a cgroup. posix_spawn cannot place a child
// in a cgroup (not in glibc 2.36), and moving it there after the start would
// let it fork before the move; clone3 with CLONE_INTO_CGROUP starts it
// inside. As posix_spawn does, the child shares the parent's memory
// (CLONE_VM) and the parent waits (CLONE_VFORK) until the child has called
// execve or has exited, so a start costs no copy of the runner's memory.
// Sharing it, the child must touch nothing the parent's other threads may
// hold: between the clone and execve it calls only the system, by raw
// system calls, and is compiled without sanitizer hooks.

// A clone3 whose child runs `fn(arg)` on the stack that `args` gives, then
// exits with what `fn` returns; the parent gets the child's pid or -errno.
extern "C" long runner_spawn_clone3_run(clone_args* args, size_t size, int (*fn)(void*), void* arg);
// The child starts on its new stack with the registers of the parent at the
// system call: what it needs is moved to registers the call leaves alone.
asm(R"(
  .text
  .globl runner_spawn_clone3_run
  .hidden runner_spawn_clone3_run
  .type runner_spawn_clone3_run,@function
runner_spawn_clone3_run:
  .cfi_startproc
  push %r12
  .cfi_adjust_cfa_offset 8
  push %r13
  .cfi_adjust_cfa_offset 8
  mov %rdx, %r12
  mov %rcx, %r13
  mov $435, %eax
  syscall
  test %rax, %rax
  jz 1f
  pop %r13
  .cfi_adjust_cfa_offset -8
  pop %r12
  .cfi_adjust_cfa_offset -8
  ret
1:
  .cfi_undefined rip
  xor %ebp, %ebp
  mov %r13, %rdi
  call *%r12
  mov %eax, %edi
  mov $60, %eax
  syscall
  hlt
  .cfi_endproc
  .size runner_spawn_clone3_run, .-runner_spawn_clone3_run
)");

#define RUNNER_SPAWN_CHILD_CODE \
  __attribute__((no_sanitize("address", "thread", "undefined"), always_inline)) inline

// A system call without libc: -errno on failure.
RUNNER_SPAWN_CHILD_CODE long Sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0) {
  long ret;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return ret;
}

// The set-up calls of a clone3 child, in the order it makes them.
enum ChildCall : int {
  kNoCall = -1,
  kSigaction,
  kOpenNull,
  kDup,
  kCloseRange,
  kChdir,
  kSetpgid,
  kSigmask,
  kExec,
  kChildCalls
};
constexpr std::string_view kChildCallNames[kChildCalls] = {
    "rt_sigaction", "open /dev/null", "dup2",           "close_range",
    "chdir",        "setpgid",        "rt_sigprocmask", "execve"};

// What the child is to do, set out by the parent before the start, and
// what it left when a call failed.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* work_dir;  // null: the runner's
  int sources[3];        // for descriptors 0, 1, 2; -1: the null device
  bool own_group;
  int fail_call;  // made to fail with EINVAL, for tests; kNoCall: none
  int failed_call = kNoCall;
  int failed_errno = 0;
};

// The kernel's struct sigaction on x86-64, without SA_RESTORER: the
// default disposition needs none.
struct KernelSigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  unsigned long mask;
};

// Every signal: bit sig - 1 of the mask.
constexpr unsigned long kEverySignal = ~0UL;

// The signals this process ignores, as its /proc status says (its "SigIgn"
// line, 16 hex digits); every signal when the file cannot be read or
// understood. One read of the file costs far less than a query of each
// disposition (64 system calls).
// The mask of the "SigIgn" line within `text`, or false when the line is
// not there whole (yet).
RUNNER_SPAWN_CHILD_CODE bool FindIgnored(const char* text, long size, unsigned long& mask) {
  constexpr char kKey[] = "\nSigIgn:\t";
  constexpr long kKeySize = sizeof kKey - 1;
  constexpr long kDigits = 16;
  for (long at = 0; at + kKeySize + kDigits <= size; ++at) {
    long matched = 0;
    while (matched < kKeySize && text[at + matched] == kKey[matched]) ++matched;
    if (matched < kKeySize) continue;
    mask = 0;
    for (long i = at + kKeySize; i < at + kKeySize + kDigits; ++i) {
      const char c = text[i];
      unsigned long digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned long>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned long>(c - 'a') + 10;
      } else {
        mask = kEverySignal;
        return true;
      }
      mask = mask << 4 | digit;
    }
    return true;
  }
  return false;
}

// The signals this process ignores, as its /proc status says (its "SigIgn"
// line, 16 hex digits); every signal when the file cannot be read or
// understood. One read of the file costs far less than a query of each
// disposition (64 system calls), and the read stops once the line is in.
RUNNER_SPAWN_CHILD_CODE unsigned long IgnoredSignals() {
  const long fd =
      Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/status"), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kEverySignal;
  // Left uninitialised: only what the reads filled is looked at.
  char text[4096];
  long size = 0;
  unsigned long mask = kEverySignal;
  for (;;) {
    const long n = Sys(SYS_read, fd, reinterpret_cast<long>(text + size),
                       static_cast<long>(sizeof text) - size);
    if (n <= 0) break;
    size += n;
    if (FindIgnored(text, size, mask) || size == static_cast<long>(sizeof text)) break;
  }
  Sys(SYS_close, fd);
  return mask;
}

__attribute__((no_sanitize("address", "thread", "undefined"), noinline)) int ChildMain(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  long rc = 0;
  int call = kNoCall;
  KernelSigaction dfl;
  dfl.handler = 0;  // SIG_DFL
  dfl.flags = 0;
  dfl.restorer = 0;
  dfl.mask = 0;
  unsigned long no_signals = 0;
  // CLONE_CLEAR_SIGHAND has set every handled signal to its default; an
  // ignored one stays ignored, and exec keeps it so: those are reset here,
  // whoever ignored them (the runner, a library, the runner's own parent).
  // A test's failing call needs a call to fail.
  const unsigned long reset = IgnoredSignals() | (plan->fail_call == kSigaction ? 1UL : 0UL);
#define RUNNER_SPAWN_CALL(which, expr) \
  call = (which);                      \
  rc = plan->fail_call == call ? -EINVAL : (expr);
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || (reset >> (sig - 1) & 1UL) == 0) continue;
    RUNNER_SPAWN_CALL(kSigaction, Sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8));
    if (rc < 0) goto failed;
  }
  for (long target = 0; target < 3; ++target) {
    long source = plan->sources[target];
    if (source < 0) {
      RUNNER_SPAWN_CALL(kOpenNull, Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"),
                                       target == 0 ? O_RDONLY : O_WRONLY));
      if (rc < 0) goto failed;
      source = rc;
    }
    // dup2 onto itself would keep close-on-exec set.
    RUNNER_SPAWN_CALL(kDup, source == target ? Sys(SYS_fcntl, target, F_SETFD, 0)
                                             : Sys(SYS_dup2, source, target));
    if (rc < 0) goto failed;
  }
  RUNNER_SPAWN_CALL(kCloseRange, Sys(436 /* close_range */, 3, ~0U, 0));
  if (rc < 0) goto failed;
  if (plan->work_dir != nullptr) {
    RUNNER_SPAWN_CALL(kChdir, Sys(SYS_chdir, reinterpret_cast<long>(plan->work_dir)));
    if (rc < 0) goto failed;
  }
  if (plan->own_group) {
    RUNNER_SPAWN_CALL(kSetpgid, Sys(SYS_setpgid, 0, 0));
    if (rc < 0) goto failed;
  }
  RUNNER_SPAWN_CALL(
      kSigmask, Sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&no_signals), 0, 8));
  if (rc < 0) goto failed;
  RUNNER_SPAWN_CALL(kExec,
                    Sys(SYS_execve, reinterpret_cast<long>(plan->program),
                        reinterpret_cast<long>(plan->argv), reinterpret_cast<long>(plan->envp)));
#undef RUNNER_SPAWN_CALL
failed:
  plan->failed_call = call;
  plan->failed_errno = static_cast<int>(-rc);
  return 127;
}

// Blocks every signal of this thread, glibc's own included, until it goes:
// the child starts with them blocked, so that none is handled before its
// dispositions are the defaults.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    const unsigned long all = ~0UL;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old_, sizeof all);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() { ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_, nullptr, sizeof old_); }

 private:
  unsigned long old_ = 0;
};

}  // namespace

// The file actions and attributes of one start, released on every path.
// Each set-up call is checked: one that failed would leave the child with
// the runner's descriptors, signal mask or process group.
class Spawner {
 public:
  Spawner() = default;
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;
  ~Spawner() {
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ready_) posix_spawnattr_destroy(&attr_);
  }

  core::Result<Process> Start(const core::Context& ctx, const Options& options) {
    if (options.argv.empty()) return core::Fail(StartFailed(core::Error::New("no program")));
    auto program = LookPath(options.argv[0]);
    if (!program) return core::Fail(StartFailed(program.error()));
    if (auto e = ctx.Err()) return core::Fail(StartFailed(*e));

    // The child's ends, closed in the parent once it runs.
    core::UniqueFd stdin_read;
    core::Pipe out, err;
    if (options.stdin_bytes) {
      auto in = StdinPipe(*options.stdin_bytes);
      if (!in) return core::Fail(StartFailed(in.error()));
      stdin_read = std::move(*in);
    }
    const std::pair<const Output*, core::Pipe*> streams[] = {{&options.stdout_to, &out},
                                                             {&options.stderr_to, &err}};
    for (const auto& [to, pipe] : streams) {
      if (to->kind_ != Output::Kind::kPipe) continue;
      auto made = core::MakePipe();
      if (!made) return core::Fail(StartFailed(made.error()));
      *pipe = std::move(*made);
    }

    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(options.env.size() + options.vars.size() + 1);
    for (const std::string& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
    // The variables' strings, each "name=value" and its NUL, in one block
    // that lives only for the start.
    size_t block_size = 0;
    for (const auto& [name, value] : options.vars) block_size += name.size() + value.size() + 2;
    auto block = std::make_unique_for_overwrite<char[]>(block_size);
    char* at = block.get();
    for (const auto& [name, value] : options.vars) {
      envp.push_back(at);
      at = std::copy(name.begin(), name.end(), at);
      *at++ = '=';
      at = std::copy(value.begin(), value.end(), at);
      *at++ = '\0';
    }
    envp.push_back(nullptr);
    const int sources[3] = {stdin_read.get(), Source(options.stdout_to, out.write.get()),
                            Source(options.stderr_to, err.write.get())};

    auto pid = options.cgroup >= 0 ? CloneInto(options, *program, argv, envp, sources)
                                   : PosixSpawn(options, *program, argv, envp, sources);
    if (!pid) return core::Fail(StartFailed(pid.error()));
    Process process(*pid, options.own_group);
    process.stdout_ = std::move(out.read);
    process.stderr_ = std::move(err.read);
    return process;
  }

 private:
  // One row per set-up call: its name in errors and the call, which returns
  // an error number as the posix_spawn family does.
  struct Call {
    std::string_view name;
    std::function<int()> run;
  };

  // Where a standard output stream of the child comes from: the pipe's
  // write end, the caller's descriptor, or -1 for the null device.
  static int Source(const Output& to, int pipe_fd) {
    switch (to.kind_) {
      case Output::Kind::kNull:
        return -1;
      case Output::Kind::kPipe:
        return pipe_fd;
      case Output::Kind::kFd:
        return to.fd_;
    }
    return -1;
  }

  core::Result<pid_t> PosixSpawn(const Options& options, const std::string& program,
                                 std::vector<char*>& argv, std::vector<char*>& envp,
                                 const int (&sources)[3]) {
    if (auto s = Prepare(options, sources); !s) return core::Fail(s.error());
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv.data(), envp.data());
    if (rc != 0) return core::Fail(OsError("exec", core::Quote(program), rc));
    return pid;
  }

  static core::Result<pid_t> CloneInto(const Options& options, const std::string& program,
                                       std::vector<char*>& argv, std::vector<char*>& envp,
                                       const int (&sources)[3]) {
    ChildPlan plan{.program = program.c_str(),
                   .argv = argv.data(),
                   .envp = envp.data(),
                   .work_dir = options.work_dir.empty() ? nullptr : options.work_dir.c_str(),
                   .sources = {sources[0], sources[1], sources[2]},
                   .own_group = options.own_group,
                   .fail_call = kNoCall};
    for (int call = 0; call < kChildCalls; ++call) {
      if (kChildCallNames[call] == options.fail_call_for_test) plan.fail_call = call;
    }
    // The child's stack: memory of this frame's, as the parent waits, its
    // pages in use already (a fresh mapping would cost its page faults).
    alignas(64) std::array<char, size_t{16} * 1024> stack;
    clone_args args{};
    args.flags = CLONE_VM | CLONE_VFORK | CLONE_CLEAR_SIGHAND | CLONE_INTO_CGROUP;
    args.exit_signal = SIGCHLD;
    args.stack = reinterpret_cast<uintptr_t>(stack.data());
    args.stack_size = stack.size();
    args.cgroup = static_cast<uint64_t>(options.cgroup);
    long pid;
    {
      AllSignalsBlocked blocked;
      pid = runner_spawn_clone3_run(&args, sizeof args, ChildMain, &plan);
    }
    if (pid < 0) return core::Fail(OsError("clone3", "", static_cast<int>(-pid)));
    if (plan.failed_call == kNoCall) return static_cast<pid_t>(pid);
    // The child has exited without running the program.
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
    if (plan.failed_call == kExec) {
      return core::Fail(OsError("exec", core::Quote(program), plan.failed_errno));
    }
    if (plan.failed_call == kChdir) {
      return core::Fail(OsError("chdir", options.work_dir, plan.failed_errno));
    }
    return core::Fail(OsError(kChildCallNames[plan.failed_call], "", plan.failed_errno));
  }

  core::Status Prepare(const Options& options, const int (&sources)[3]) {
    // Standard stream `target` from `fd`, or from the null device when -1.
    auto redirect = [this](int fd, int target, int null_flags) -> Call {
      if (fd < 0) {
        return {"posix_spawn_file_actions_addopen", [this, target, null_flags] {
                  return posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                                          null_flags, 0);
                }};
      }
      return {"posix_spawn_file_actions_adddup2", [this, fd, target] {
                return posix_spawn_file_actions_adddup2(&actions_, fd, target);
              }};
    };
    sigset_t empty, all;
    sigemptyset(&empty);
    FillAllSignals(all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_group) flags |= POSIX_SPAWN_SETPGROUP;

    std::vector<Call> calls = {
        {"posix_spawn_file_actions_init",
         [this] { return Ready(posix_spawn_file_actions_init(&actions_), actions_ready_); }},
        {"posix_spawnattr_init",
         [this] { return Ready(posix_spawnattr_init(&attr_), attr_ready_); }},
        redirect(sources[0], 0, O_RDONLY),
        redirect(sources[1], 1, O_WRONLY),
        redirect(sources[2], 2, O_WRONLY),
        // Nothing the runner holds open (its lock file, sockets of other
        // jobs) reaches the child, whether or not it was opened close-on-exec.
        {"posix_spawn_file_actions_addclosefrom_np",
         [this] { return posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }},
        {"posix_spawnattr_setsigmask",
         [this, &empty] { return posix_spawnattr_setsigmask(&attr_, &empty); }},
        {"posix_spawnattr_setsigdefault",
         [this, &all] { return posix_spawnattr_setsigdefault(&attr_, &all); }},
        {"posix_spawnattr_setflags",
         [this, flags] { return posix_spawnattr_setflags(&attr_, flags); }},
    };
    if (!options.work_dir.empty()) {
      calls.push_back({"posix_spawn_file_actions_addchdir_np", [this, &options] {
                         return posix_spawn_file_actions_addchdir_np(&actions_,
                                                                     options.work_dir.c_str());
                       }});
    }
    if (options.own_group) {
      calls.push_back(
          {"posix_spawnattr_setpgroup", [this] { return posix_spawnattr_setpgroup(&attr_, 0); }});
    }
    for (const Call& call : calls) {
      const int rc = call.name == options.fail_call_for_test ? EINVAL : call.run();
      if (rc != 0) return core::Fail(OsError(call.name, "", rc));
    }
    return core::Ok();
  }

  // Records that an init call succeeded, so that its destroy call runs.
  static int Ready(int rc, bool& ready) {
    ready = rc == 0;
    return rc;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ready_ = false;
  bool attr_ready_ = false;
};

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      reaped_(std::exchange(other.reaped_, true)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Process::~Process() {
  if (reaped_) return;
  // Nobody watches it any more: it must not run on, nor stay a zombie.
  Kill();
  (void)Reap();  // a wait that fails has nothing left to reap
}

void Process::Kill() const {
  if (pid_ <= 0) return;
  ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
}

core::Status Process::WaitEnded() const {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return core::Fail(OsError("wait", "", errno));
  }
  return core::Ok();
}

core::Result<Ended> Process::Reap() {
  if (reaped_) return core::Fail(OsError("wait", "", ECHILD));
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  const int wait_errno = errno;
  reaped_ = true;
  if (waited < 0) return core::Fail(OsError("wait", "", wait_errno));
  Ended ended;
  if (WIFEXITED(status)) {
    ended.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    ended.signal = WTERMSIG(status);
  }
  return ended;
}

namespace {

// One piped output stream of a child on its way to its sink.
struct Stream {
  core::UniqueFd* pipe;  // empty once the stream has ended
  const Sink* sink;
  std::optional<core::Error>* error;  // why the copy stopped early

  // The stream ends here: closed, a process that writes on gets EPIPE
  // instead of blocking on a full pipe.
  void End() const { (void)pipe->Close(); }  // a read end has nothing to lose
  void Fail(const core::Error& why) const {
    *error = why;
    End();
  }
};

// Whether a read of the pipe returns at once (with data, or its end).
bool Readable(const core::UniqueFd& pipe) {
  pollfd ready = {pipe.get(), POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && ready.revents != 0;
}

// Hands one chunk, read from a stream that poll found ready, to its sink:
// false when there was none to read. The pipes block: a read after poll
// said so never waits.
bool CopyChunk(const Stream& stream, std::span<char> buf) {
  const ssize_t n = ::read(stream.pipe->get(), buf.data(), buf.size());
  if (n == 0) {
    stream.End();
    return false;
  }
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) stream.Fail(OsError("read", "", errno));
    return false;
  }
  if (!*stream.sink) return true;
  if (auto s = (*stream.sink)(std::string_view(buf.data(), static_cast<size_t>(n))); !s) {
    stream.Fail(s.error());
  }
  return true;
}

}  // namespace

Communicated Process::Communicate(const core::Context& ctx, const CopyOptions& options) {
  Communicated result;
  const std::array<Stream, 2> streams = {
      Stream{&stdout_, &options.stdout_sink, &result.stdout_error},
      Stream{&stderr_, &options.stderr_sink, &result.stderr_error}};
  // Readable once the context ends, and again when the drain after that
  // is over.
  std::optional<Wake> wake;
  if (auto made = Wake::Make()) {
    wake.emplace(std::move(*made));
    wake->OnDone(ctx);
  } else {
    for (const Stream& s : streams) {
      if (s.pipe->ok()) s.Fail(made.error());
    }
  }
  // The cgroup first: its processes must not fork on while the group dies.
  auto kill_all = [this, cgroup = options.cgroup] {
    if (cgroup >= 0) (void)KillCgroup(cgroup);  // the child's own kill below still holds
    Kill();
  };
  auto any_open = [&streams] {
    return std::any_of(streams.begin(), streams.end(),
                       [](const Stream& s) { return s.pipe->ok(); });
  };

  bool stopped = false;
  // A chunk at most a full pipe's size, one for both streams.
  std::array<char, size_t{64} * 1024> buf;
  for (;;) {
    std::array<pollfd, 3> ready{};
    std::array<const Stream*, 2> of{};
    nfds_t open = 0;
    for (const Stream& s : streams) {
      if (!s.pipe->ok()) continue;
      ready[open] = {s.pipe->get(), POLLIN, 0};
      of[open++] = &s;
    }
    if (open == 0) break;
    ready[open] = {wake ? wake->fd() : -1, POLLIN, 0};
    if (::poll(ready.data(), open + 1, -1) < 0) {
      if (errno == EINTR) continue;
      const core::Error failed = OsError("poll", "", errno);
      for (nfds_t i = 0; i < open; ++i) of[i]->Fail(failed);
      break;
    }
    for (nfds_t i = 0; i < open; ++i) {
      // A failed read or sink is kept in its stream; the loop only needs
      // to go round again.
      if (ready[i].revents != 0) (void)CopyChunk(*of[i], buf);
    }
    if (!wake || ready[open].revents == 0) continue;
    wake->Clear();
    if (wake->Fired()) {
      // Whatever holds the pipes now is not the killed child: its output
      // is given up.
      for (const Stream& s : streams) s.End();
      result.cut_short = core::Wrap(ctx.Err().value_or(core::Canceled()),
                                    "killed before its output ended, still open " +
                                        core::FormatDuration(options.drain) + " later");
      break;
    }
    if (stopped) continue;
    // What the pipes hold at the context's end is taken first: output that
    // had ended by then was whole, and the child is left to the wait below.
    for (const Stream& s : streams) {
      for (int chunks = 0; chunks < 16 && s.pipe->ok() && Readable(*s.pipe) && CopyChunk(s, buf);
           ++chunks) {
      }
    }
    if (!any_open()) break;
    stopped = true;
    kill_all();
    wake->After(ctx.clock(), options.drain);
  }
  if (stopped && !result.cut_short) {
    result.cut_short =
        core::Wrap(ctx.Err().value_or(core::Canceled()), "killed before its output ended");
  }

  // With a stream lost the exit status means nothing to the caller; end the
  // child rather than leave it running unwatched.
  if (result.stdout_error || result.stderr_error) Kill();
  core::Status waited = core::Ok();
  {
    // A child that runs on with its output closed is bound to the context
    // too. The kill is unregistered before the reap: it must not reach a
    // process that was given the child's number since.
    core::DoneRegistration kill_at_end = ctx.OnDone(kill_all);
    waited = WaitEnded();
  }
  wake.reset();
  auto ended = Reap();
  if (!waited) {
    result.ended = core::Fail(waited.error());
  } else {
    result.ended = std::move(ended);
  }
  return result;
}

core::Result<Process> Start(const core::Context& ctx, const Options& options) {
  return Spawner().Start(ctx, options);
}

core::Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  auto not_found = [&] {
    return core::Fail("exec: " + core::Quote(name) + ": executable file not found in $PATH");
  };
  if (name.empty()) return not_found();
  const char* path = std::getenv("PATH");
  if (path == nullptr || *path == '\0') return not_found();
  for (const std::string& dir : core::SplitString(path, ':')) {
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(candidate, ec);
    return ec ? candidate.string() : absolute.string();
  }
  return not_found();
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace runner::spawn
