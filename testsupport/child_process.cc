/*
 * Forks a program with its three standard streams on pipes and hands the parent's ends to a
 * collector thread. That thread feeds the input, gathers the output and reaps the child, while the
 * public methods look only at the shared state. The output, the exit status and the done flag are
 * guarded by mu_, and cv_ is notified whenever output arrives or the child ends. The thread runs
 * until the child is reaped, so the destructor has to end the child before it joins.
 */
#include "testsupport/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testsupport/eventually.h"

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::abort();
  }
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  ExecVectors exec(argv, options.env);
  char** args = exec.Argv();
  char** envp = exec.Envp();
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  const pid_t parent = getpid();

  pid_ = fork();
  if (pid_ < 0) {
    std::perror("fork");
    std::abort();
  }
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come. A
    // changed parent pid reveals that.
    if (getppid() != parent) _exit(127);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A clean signal state for the program: nothing blocked, defaults (a
    // test binary started in the background of a script has SIGINT
    // ignored, which the program would inherit).
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    if (cwd != nullptr && chdir(cwd) != 0) _exit(127);
    execve(args[0], args, envp);
    // Reached only when execve fails. Unlike exit, _exit runs none of the exit handlers copied
    // from the parent.
    _exit(127);
  }
  // The parent gives up the child's ends. If it kept a write end of the output pipes, its own
  // reads would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  collector_ = std::thread(&ChildProcess::Collect, this, out[0], err[0], in[1], options.stdin_text);
}

ChildProcess::~ChildProcess() {
  if (!Exited()) Signal(SIGKILL);
  if (collector_.joinable()) collector_.join();
}

void ChildProcess::Signal(int signal) const {
  if (pid_ > 0 && !Exited()) kill(pid_, signal);
}

void ChildProcess::Collect(int out_fd, int err_fd, int in_fd, std::string stdin_text) {
  size_t written = 0;
  if (stdin_text.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // With a blocking write, a long text could fill the pipe and stall this thread while the child
    // itself waits for its output to be read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  fcntl(out_fd, F_SETFL, O_NONBLOCK);
  fcntl(err_fd, F_SETFL, O_NONBLOCK);
  int fds[2] = {out_fd, err_fd};
  auto drain = [&] {
    for (int i = 0; i < 2; ++i) {
      while (fds[i] >= 0) {
        char buf[65536];
        ssize_t n = read(fds[i], buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(mu_);
          (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
          cv_.notify_all();
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // End of file or a real error retires the descriptor. The -1 ends the inner loop, and poll
        // skips negative descriptors. EAGAIN only means that the pipe is empty for now.
        if (n == 0 || errno != EAGAIN) {
          close(fds[i]);
          fds[i] = -1;
        }
        break;
      }
    }
  };
  int status = 0;
  for (;;) {
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    // A short tick: the exit is noticed even while a grandchild holds the
    // pipes open.
    poll(p, 3, 50);
    drain();
    if (in_fd >= 0 && p[2].revents != 0) {
      ssize_t n = write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Closing gives the child its end of input, once the text is written in full or the pipe has
      // failed. After EAGAIN or EINTR the next round goes on from `written`.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_text.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
  }
  // Catches what the child printed between the last drain and its exit.
  drain();
  for (int fd : {fds[0], fds[1], in_fd}) {
    if (fd >= 0) close(fd);
  }
  std::lock_guard lock(mu_);
  // A death by signal is reported the way shells do it: SIGKILL, number 9, gives 137.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  done_ = true;
  cv_.notify_all();
}

std::string ChildProcess::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool ChildProcess::Exited() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool ChildProcess::WaitForOut(std::string_view text, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  // The wait also ends when the child does, so the text is looked up once more to tell the two
  // outcomes apart.
  return WaitFor(cv_, lock, timeout,
                 [&] { return out_.find(text) != std::string::npos || done_; }) &&
         out_.find(text) != std::string::npos;
}

std::optional<ProcessResult> ChildProcess::Wait(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  if (!WaitFor(cv_, lock, timeout, [&] { return done_; })) return std::nullopt;
  return ProcessResult{exit_status_, out_, err_};
}

}  // namespace testsupport
