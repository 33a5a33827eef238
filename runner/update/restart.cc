#include "runner/update/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "core/osfile.h"

extern char** environ;

namespace runner::update {
namespace {

// Every descriptor above standard error gets close-on-exec, so the new
// image starts without the sockets, pipes and files of this one (whatever
// a library opened without O_CLOEXEC included).
void MarkDescriptorsCloseOnExec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: walk the open descriptors instead.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return;
  }
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// The kernel's own form of a signal action. The C library's sigaction
// refuses the two signals it keeps for itself, yet a process started by
// posix_spawn inherits them ignored, and an exec would pass that on; the
// system call reaches every signal.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

bool RawSigaction(int sig, const KernelSigaction* action, KernelSigaction* old) {
  return ::syscall(SYS_rt_sigaction, sig, action, old, sizeof(uint64_t)) == 0;
}

// An ignored SIGHUP goes on to the new image: the runner leaves it ignored
// only when it was started so (nohup), and an update must not undo that.
bool KeepsDisposition(int sig, const KernelSigaction& action) {
  return sig == SIGHUP && action.handler == SIG_IGN;
}

// The signal state of the process, set to the clean state of a new program
// and put back exactly when the exec does not happen.
class SignalReset {
 public:
  SignalReset() {
    const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      if (!RawSigaction(sig, nullptr, &saved_[sig].action) ||
          KeepsDisposition(sig, saved_[sig].action)) {
        continue;
      }
      saved_[sig].valid = RawSigaction(sig, &dfl, nullptr);
    }
    sigset_t empty;
    sigemptyset(&empty);
    pthread_sigmask(SIG_SETMASK, &empty, &saved_mask_);
  }
  void Restore() {
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (saved_[sig].valid) RawSigaction(sig, &saved_[sig].action, nullptr);
    }
  }

 private:
  struct Saved {
    bool valid = false;
    KernelSigaction action{};
  };
  std::array<Saved, NSIG> saved_{};
  sigset_t saved_mask_{};
};

// The argument and environment vectors of an exec: the process's own
// arguments, its environment with `set_env` set, built before the exec.
class ExecImage {
 public:
  ExecImage() = default;
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;

  core::Status Build(const std::map<std::string, std::string>& set_env) {
    auto args = ProcessArguments();
    if (!args) return core::Fail(args.error());
    args_ = std::move(*args);
    argv_.reserve(args_.size() + 1);
    for (std::string& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
    added_.reserve(set_env.size());
    for (const auto& [name, value] : set_env) added_.push_back(name + "=" + value);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry = *e;
      const std::string_view name = entry.substr(0, entry.find('='));
      if (!set_env.contains(std::string(name))) envp_.push_back(*e);
    }
    for (std::string& entry : added_) envp_.push_back(entry.data());
    envp_.push_back(nullptr);
    return core::Ok();
  }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> added_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace

core::Result<std::string> ResolveExecutablePath() {
  std::array<char, PATH_MAX + 1> link{};
  ssize_t n = ::readlink("/proc/self/exe", link.data(), PATH_MAX);
  if (n < 0) return core::Fail(core::OsError("readlink", "/proc/self/exe", errno));
  std::string path(link.data(), static_cast<size_t>(n));
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       std::free);
  if (!resolved) return core::Fail(core::OsError("realpath", path, errno));
  return std::string(resolved.get());
}

core::Result<std::vector<std::string>> ProcessArguments() {
  auto cmdline = core::ReadFile("/proc/self/cmdline");
  if (!cmdline) return core::Fail(cmdline.error());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < cmdline->size()) {
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    args.push_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  if (args.empty()) return core::Fail("no process arguments in /proc/self/cmdline");
  return args;
}

core::Status Restart(const std::string& path, const std::map<std::string, std::string>& set_env) {
  ExecImage image;
  if (auto built = image.Build(set_env); !built) return built;
  MarkDescriptorsCloseOnExec();
  SignalReset signals;
  ::execve(path.c_str(), image.argv(), image.envp());
  int err = errno;
  signals.Restore();
  return core::Fail(core::OsError("exec", path, err));
}

}  // namespace runner::update
