#include "runner/spawn/spawn.h"

#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX's part, sigaction and kill
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <utility>

#include "core/text.h"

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
    if (auto s = Prepare(options, stdin_read.get(), out.write.get(), err.write.get()); !s) {
      return core::Fail(StartFailed(s.error()));
    }

    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(options.env.size() + 1);
    for (const std::string& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program->c_str(), &actions_, &attr_, argv.data(), envp.data());
    if (rc != 0) return core::Fail(StartFailed(OsError("exec", core::Quote(*program), rc)));

    Process process(pid, options.own_group);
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

  core::Status Prepare(const Options& options, int stdin_fd, int stdout_fd, int stderr_fd) {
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
    auto source = [](const Output& to, int pipe_fd) {
      switch (to.kind_) {
        case Output::Kind::kNull:
          return -1;
        case Output::Kind::kPipe:
          return pipe_fd;
        case Output::Kind::kFd:
          return to.fd_;
      }
      return -1;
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
        redirect(stdin_fd, 0, O_RDONLY),
        redirect(source(options.stdout_to, stdout_fd), 1, O_WRONLY),
        redirect(source(options.stderr_to, stderr_fd), 2, O_WRONLY),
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
