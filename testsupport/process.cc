/*
 * Starts a program with its three standard streams on pipes, feeds and drains them from a single
 * poll loop, and reaps the child once both outputs have ended. One loop serves all three because a
 * child blocked on a full output pipe stops reading its input, so handling the streams in turn
 * could leave both sides waiting.
 */
#include "testsupport/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace testsupport {

ExecVectors::ExecVectors(const std::vector<std::string>& argv,
                         const std::optional<std::map<std::string, std::string>>& env)
    : arg_storage_(argv), envp_(environ) {
  for (std::string& a : arg_storage_) args_.push_back(a.data());
  args_.push_back(nullptr);
  if (env) {
    for (const auto& [k, v] : *env) env_storage_.push_back(k + "=" + v);
    // Pointers are taken only once every string is in place: growth of the storage would move the
    // strings and leave earlier pointers dangling.
    for (std::string& e : env_storage_) env_.push_back(e.data());
    env_.push_back(nullptr);
    envp_ = env_.data();
  }
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original descriptors out of the child; holding a copy of in[1], it
  // would never see the end of its own input. The dup2 copies on 0 to 2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::abort();
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

  ExecVectors exec(argv, options.env);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, exec.Argv(), exec.Envp());
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends must go here: while this process held out[1] or err[1], the reads below would
  // never meet the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    std::fprintf(stderr, "posix_spawn %s: %s\n", argv[0].c_str(), std::strerror(rc));
    std::abort();
  }

  ProcessResult result;
  size_t written = 0;
  int in_fd = in[1];
  if (options.stdin_text.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A full pipe must give EAGAIN instead of blocking the loop that also drains the outputs.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int open_fds = 2;
  while (open_fds > 0 || in_fd >= 0) {
    // poll ignores a negative descriptor and leaves its revents 0, so a finished stream keeps its
    // slot as -1.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_fds;
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      ssize_t n =
          write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Any other write error gives up on the rest of the input by counting it as written, which
      // closes the pipe below.
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = options.stdin_text.size();
      if (written == options.stdin_text.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (9) is reported as 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace testsupport
