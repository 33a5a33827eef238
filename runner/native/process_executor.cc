#include "runner/native/process_executor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "core/osfile.h"
#include "core/text.h"

namespace runner::native {
namespace {

using core::OsError;

// Copies one pipe into its sink until the pipe ends or the first error.
std::optional<core::Error> CopyOutput(int fd, output::ByteWriter& sink) {
  std::array<char, 32 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read", "", errno);
    }
    output::WriteResult w = sink.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (w.error) return w.error;
    if (w.count != static_cast<size_t>(n)) return core::Error::New("short write");
  }
}

// Blocks until the child has exited, without reaping it: while the zombie
// exists its pid, and so its process group id, cannot be reused, which keeps
// a kill of the group from the cancel callback safe.
int WaitExitedNoReap(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Every signal, glibc's own included. sigfillset leaves out the two
// real-time signals that glibc reserves for its threads, and posix_spawn then
// sets those to SIG_IGN in the child, where exec keeps them ignored; a step
// must start with every disposition at its default.
void FillAllSignals(sigset_t& set) {
  sigfillset(&set);
  constexpr int kBits = 8 * sizeof(set.__val[0]);
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    set.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  }
}

// The file actions and attributes of one spawn, released on every path.
// Each set-up call is checked: one that failed would leave the step with
// the runner's descriptors, signal mask or process group.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready_) posix_spawnattr_destroy(&attr);
  }

  core::Status Prepare(int stdout_fd, int stderr_fd, const std::string& work_dir) {
    // The posix_spawn family returns the error number instead of setting errno.
    auto check = [](int rc, std::string_view call) -> core::Status {
      if (rc != 0) return core::Fail(OsError(call, "", rc));
      return core::Ok();
    };
    if (auto s = check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
        !s) {
      return s;
    }
    actions_ready_ = true;
    const std::pair<int, std::string_view> actions_calls[] = {
        {posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0),
         "posix_spawn_file_actions_addopen"},
        {posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1),
         "posix_spawn_file_actions_adddup2"},
        {posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2),
         "posix_spawn_file_actions_adddup2"},
        // Nothing the runner holds open (its lock file, sockets of other
        // jobs) reaches the step, whether or not it was opened close-on-exec.
        {posix_spawn_file_actions_addclosefrom_np(&actions, 3),
         "posix_spawn_file_actions_addclosefrom_np"},
        {work_dir.empty() ? 0 : posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str()),
         "posix_spawn_file_actions_addchdir_np"},
    };
    for (const auto& [rc, call] : actions_calls) {
      if (auto s = check(rc, call); !s) return s;
    }

    // The runner ignores SIGPIPE and handles SIGINT/SIGTERM; the step starts
    // with an empty mask and default dispositions, as from a login shell. It
    // leads a process group of its own so that a cancel reaches its children.
    if (auto s = check(posix_spawnattr_init(&attr), "posix_spawnattr_init"); !s) return s;
    attr_ready_ = true;
    sigset_t empty, all;
    sigemptyset(&empty);
    FillAllSignals(all);
    const std::pair<int, std::string_view> attr_calls[] = {
        {posix_spawnattr_setsigmask(&attr, &empty), "posix_spawnattr_setsigmask"},
        {posix_spawnattr_setsigdefault(&attr, &all), "posix_spawnattr_setsigdefault"},
        {posix_spawnattr_setpgroup(&attr, 0), "posix_spawnattr_setpgroup"},
        {posix_spawnattr_setflags(
             &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP),
         "posix_spawnattr_setflags"},
    };
    for (const auto& [rc, call] : attr_calls) {
      if (auto s = check(rc, call); !s) return s;
    }
    return core::Ok();
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

 private:
  bool actions_ready_ = false;
  bool attr_ready_ = false;
};

class OsProcessExecutor final : public ProcessExecutor {
 public:
  core::Result<ExecuteResult> Execute(const core::Context& ctx,
                                      const ExecuteOptions& options) override;
};

core::Result<ExecuteResult> OsProcessExecutor::Execute(const core::Context& ctx,
                                                       const ExecuteOptions& options) {
  if (options.command.empty()) return core::Fail("command array is empty");
  if (!options.stdout_writer) return core::Fail("stdout writer is required");
  if (!options.stderr_writer) return core::Fail("stderr writer is required");
  if (!options.work_dir.empty()) {
    struct stat st;
    if (::stat(options.work_dir.c_str(), &st) != 0) {
      return core::Fail(
          core::Wrap(OsError("stat", options.work_dir, errno), "working directory does not exist"));
    }
  }

  std::vector<char*> argv;
  for (const std::string& a : options.command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  env_storage.reserve(options.env.size());
  for (const auto& [k, v] : options.env) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto out = core::MakePipe();
  if (!out) return core::Fail(core::Wrap(out.error(), "failed to create stdout pipe"));
  auto err = core::MakePipe();
  if (!err) return core::Fail(core::Wrap(err.error(), "failed to create stderr pipe"));

  auto start_failed = [](const core::Error& e) {
    return core::Fail(core::Wrap(e, "failed to start command"));
  };
  auto program = LookPath(options.command[0]);
  if (!program) return start_failed(program.error());
  if (auto e = ctx.Err()) return start_failed(*e);

  SpawnSetup setup;
  if (auto s = setup.Prepare(out->write.get(), err->write.get(), options.work_dir); !s) {
    return start_failed(s.error());
  }
  pid_t pid = -1;
  int rc =
      posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  (void)out->write.Close();  // the child's copies are what count now
  (void)err->write.Close();
  if (rc != 0) return start_failed(OsError("exec", core::Quote(*program), rc));

  if (options.on_started) options.on_started(pid);
  auto kill_group = [pid] { ::kill(-pid, SIGKILL); };
  // Runs at once when the context has ended since the check above.
  core::DoneRegistration on_cancel = ctx.OnDone(kill_group);

  std::optional<core::Error> out_error, err_error;
  // A stream that stopped early is closed, so the process gets EPIPE instead
  // of blocking on a full pipe.
  auto copy_stderr = [&] {
    err_error = CopyOutput(err->read.get(), *options.stderr_writer);
    (void)err->read.Close();  // a read end has nothing to lose
  };
  std::thread err_copy;
  try {
    err_copy = std::thread(copy_stderr);
  } catch (const std::system_error& e) {
    err_error = core::Error::New(std::string("failed to start copy thread: ") + e.what());
    (void)err->read.Close();
  }
  out_error = CopyOutput(out->read.get(), *options.stdout_writer);
  (void)out->read.Close();
  if (err_copy.joinable()) err_copy.join();

  // With a stream lost the exit status means nothing to the caller; end the
  // process group rather than leave it running unwatched.
  if (out_error || err_error) kill_group();
  int wait_err = WaitExitedNoReap(pid);
  on_cancel = core::DoneRegistration();

  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (out_error) return core::Fail(OutputCopyFailed("stdout", *out_error));
  if (err_error) return core::Fail(OutputCopyFailed("stderr", *err_error));
  if (wait_err != 0)
    return core::Fail(core::Wrap(OsError("wait", "", wait_err), "command execution failed"));
  if (waited < 0)
    return core::Fail(core::Wrap(OsError("wait", "", errno), "command execution failed"));

  ExecuteResult result;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.exit_code = -1;
  }
  return result;
}

}  // namespace

const core::Error& ErrOutputIncomplete() {
  static const core::Error err = core::Error::New("output incomplete");
  return err;
}

core::Error OutputCopyFailed(std::string_view stream, const core::Error& cause) {
  return core::Error::Wrapped("error copying " + std::string(stream) + ": " + cause.Message(),
                              core::Error::Join({ErrOutputIncomplete(), cause}));
}

std::shared_ptr<ProcessExecutor> SystemProcessExecutor() {
  return std::make_shared<OsProcessExecutor>();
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

}  // namespace runner::native
