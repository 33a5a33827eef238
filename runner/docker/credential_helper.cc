#include "runner/docker/credential_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/osfile.h"
#include "core/text.h"

extern char** environ;

namespace runner::docker {

namespace {

constexpr std::string_view kNotFoundMessage = "credentials not found in native keychain";
// Registries are short; the address is written into the pipe before the
// helper starts, so it must fit the pipe's buffer.
constexpr size_t kMaxServerLength = 4096;
constexpr size_t kMaxOutput = 1 << 20;

}  // namespace

core::Result<std::optional<HelperCredentials>> GetHelperCredentials(const core::Context& ctx,
                                                                    const std::string& helper,
                                                                    const std::string& server) {
  // The name comes from a configuration file and picks the program to run:
  // a slash would turn it into a path anywhere on the machine.
  if (helper.empty() || helper.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return core::Fail(std::string("invalid credential helper name ") + core::Quote(helper));
  }
  const std::string program = "docker-credential-" + helper;
  if (server.size() > kMaxServerLength) {
    return core::Fail(program + " get: registry address too long");
  }
  if (auto s = ctx.Check(); !s) return core::Fail(core::Wrap(s.error(), program + " get"));

  auto in = core::MakePipe();
  auto out = core::MakePipe();
  auto wake = core::MakePipe();
  for (auto* made : {&in, &out, &wake}) {
    if (!*made) return core::Fail(core::Wrap(made->error(), program + " get"));
  }
  core::UniqueFd in_r = std::move(in->read), in_w = std::move(in->write);
  core::UniqueFd out_r = std::move(out->read), out_w = std::move(out->write);
  core::UniqueFd wake_r = std::move(wake->read), wake_w = std::move(wake->write);
  for (size_t off = 0; off < server.size();) {
    ssize_t n = ::write(in_w.get(), server.data() + off, server.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::Fail(program + " get: write: " + std::string(std::strerror(errno)));
    off += static_cast<size_t>(n);
  }
  (void)in_w.Close();  // the helper sees the end of its input; a pipe loses nothing

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string arg0 = program;
  std::string arg1 = "get";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  (void)in_r.Close();  // the helper holds its own copies now
  (void)out_w.Close();
  if (rc != 0) return core::Fail(program + " get: " + std::string(std::strerror(rc)));

  std::string output;
  bool killed = false;
  bool too_large = false;
  {
    core::DoneRegistration wake = ctx.OnDone([fd = wake_w.get()] {
      char c = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
    });
    char buf[8192];
    while (true) {
      pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {wake_r.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        killed = true;
        break;
      }
      if (fds[1].revents != 0) {
        killed = true;
        break;
      }
      ssize_t n = ::read(out_r.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buf, static_cast<size_t>(n));
      if (output.size() > kMaxOutput) {
        too_large = true;
        break;
      }
    }
  }
  if (killed || too_large) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (killed) {
    if (auto err = ctx.Err()) return core::Fail(core::Wrap(*err, program + " get"));
    return core::Fail(program + " get: interrupted");
  }
  if (too_large) return core::Fail(program + " get: answer too large");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (core::TrimSpace(output) == kNotFoundMessage) return std::optional<HelperCredentials>();
    if (WIFSIGNALED(status)) {
      return core::Fail(program + " get: killed by signal " + std::to_string(WTERMSIG(status)));
    }
    return core::Fail(program + " get: exit status " + std::to_string(WEXITSTATUS(status)));
  }
  try {
    nlohmann::json doc = nlohmann::json::parse(output);
    HelperCredentials creds;
    if (auto it = doc.find("Username"); it != doc.end() && it->is_string()) {
      creds.username = it->get<std::string>();
    }
    if (auto it = doc.find("Secret"); it != doc.end() && it->is_string()) {
      creds.secret = it->get<std::string>();
    }
    return std::optional<HelperCredentials>(std::move(creds));
  } catch (const std::exception&) {
    // The parser's message would quote the answer.
    return core::Fail(program + " get: unreadable answer");
  }
}

}  // namespace runner::docker
