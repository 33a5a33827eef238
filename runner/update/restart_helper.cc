// A stand-in for the runner in the restart test, built once per version
// (HELPER_VERSION). Every build takes the run lock, then checks the release
// server and applies what it finds, as `run` does at start. The newer build
// then keeps its release, as `run` does at its first successful poll; or,
// with --end-on-trial, ends without (a release that cannot run).
//
// The older build first makes the process state an exec must not pass on: a
// blocked and an ignored signal, a descriptor without close-on-exec, an
// extra thread, a variable added to the environment. The newer build, once
// started in its place, records what it inherited before doing anything
// else: its arguments, environment, signal mask, ignored signals, open
// descriptors, process id and whether the lock file was still there.
//
//   restart_helper --record FILE --server BASE --key PEM_FILE --lock-dir DIR
//                  [--end-on-trial] [more...]
//   restart_helper version      (prints its version as the runner's command does)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/osfile.h"
#include "core/text.h"
#include "runner/httpclient/curl_transport.h"
#include "runner/lockfile/lockfile.h"
#include "runner/update/updater.h"
#include "runner/workdir/workdir.h"

extern char** environ;

namespace {

constexpr std::string_view kOwnVersion = HELPER_VERSION;

std::string Flag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (name == argv[i]) return argv[i + 1];
  }
  std::fprintf(stderr, "missing %s\n", std::string(name).c_str());
  std::exit(2);  // NOLINT(concurrency-mt-unsafe): the stand-in's one exit, on a bad command line
}

// The "SigBlk" or "SigIgn" mask of /proc/self/status.
std::string StatusMask(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(std::string(key) + ":")) {
      return std::string(core::TrimSpace(line.substr(key.size() + 1)));
    }
  }
  return "?";
}

bool Has(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    if (name == argv[i]) return true;
  }
  return false;
}

void Record(const std::string& path, int argc, char** argv, const std::string& lock_dir) {
  std::string out;
  for (int i = 0; i < argc; ++i) out += std::string("argv\t") + argv[i] + "\n";
  for (char** e = environ; *e != nullptr; ++e) out += std::string("env\t") + *e + "\n";
  out += "sigblk\t" + StatusMask("SigBlk") + "\n";
  out += "sigign\t" + StatusMask("SigIgn") + "\n";
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || name == std::to_string(::dirfd(dir))) continue;
      out += "fd\t" + name + "\n";
    }
    ::closedir(dir);
  }
  out += "pid\t" + std::to_string(::getpid()) + "\n";
  const std::string lock_path = lock_dir + "/" + std::string(runner::workdir::kLockFileName);
  bool lock_file = ::access(lock_path.c_str(), F_OK) == 0;
  out += std::string("lockfile\t") + (lock_file ? "present" : "absent") + "\n";
  std::ofstream(path, std::ios::app) << out;
}

void Append(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << "\n";
}

class HeldLock final : public runner::update::LockReleaser {
 public:
  explicit HeldLock(runner::lockfile::Lock lock) : lock_(std::move(lock)) {}
  core::Status Unlock() override { return lock_.Unlock(); }

 private:
  runner::lockfile::Lock lock_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "version") {
    std::printf("Version    : %s\nBranch     : stable\n", std::string(kOwnVersion).c_str());
    return 0;
  }
  const std::string record = Flag(argc, argv, "--record");
  const std::string lock_dir = Flag(argc, argv, "--lock-dir");
  const bool newer = kOwnVersion != "v1.0.0";
  if (newer) Record(record, argc, argv, lock_dir);

  runner::httpclient::InitProcess();
  auto lock = runner::lockfile::Acquire(lock_dir);
  if (!lock) {
    Append(record, "acquire\t" + lock.error().Message());
    return 3;
  }
  Append(record, "acquire\tok " + std::string(kOwnVersion));
  HeldLock held(std::move(*lock));

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread idle;
  if (!newer) {
    std::ofstream(record + ".v1pid") << ::getpid();
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    std::signal(SIGUSR2, SIG_IGN);
    // Deliberately without O_CLOEXEC.
    if (::open(record.c_str(), O_RDONLY) < 0) return 4;
    ::setenv("ADDED_BY_V1", "yes", 1);  // NOLINT(concurrency-mt-unsafe): before the thread below
    idle = std::thread([&] {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return stop; });
    });
  }

  auto key = core::ReadFile(Flag(argc, argv, "--key"));
  if (!key) return 5;
  runner::update::Settings settings;
  settings.current_version = std::string(kOwnVersion);
  settings.current_branch = "stable";
  settings.binary_name = "tollmarsh-runner";
  settings.base_url = Flag(argc, argv, "--server") + std::string(runner::update::kReleasesPath);
  settings.public_key_pem = *key;
  settings.release_lock = &held;
  settings.just_applied = runner::update::AppliedUpdateFromEnvironment();
  runner::update::Updater updater(core::RealClock(), std::move(settings));
  auto checked = updater.CheckAndApply(core::Context::Background());
  Append(record, "check\t" + (checked ? std::string("ok") : checked.error().Message()));
  if (newer) {
    if (Has(argc, argv, "--end-on-trial")) return 7;
    updater.KeepRelease();
  }

  if (idle.joinable()) {
    {
      std::lock_guard l(mu);
      stop = true;
    }
    cv.notify_all();
    idle.join();
  }
  return newer ? 0 : 6;
}
