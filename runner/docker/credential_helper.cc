#include "runner/docker/credential_helper.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/osfile.h"
#include "core/text.h"
#include "runner/spawn/spawn.h"

namespace runner::docker {

namespace {

constexpr std::string_view kNotFoundMessage = "credentials not found in native keychain";
// Registries are short: a longer address is no registry's and is not
// handed to a helper.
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

  auto wake = core::MakePipe();
  if (!wake) return core::Fail(core::Wrap(wake.error(), program + " get"));
  spawn::Options options;
  options.argv = {program, "get"};
  options.env = spawn::CurrentEnvironment();
  options.stdin_bytes = server;
  options.stdout_to = spawn::Output::Pipe();
  auto child = spawn::Start(ctx, options);
  if (!child) return core::Fail(core::Wrap(child.error(), program + " get"));
  const int out_fd = child->stdout_pipe().get();

  std::string output;
  bool killed = false;
  bool too_large = false;
  {
    core::DoneRegistration on_done = ctx.OnDone([fd = wake->write.get()] {
      char c = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
    });
    char buf[8192];
    while (true) {
      pollfd fds[2] = {{out_fd, POLLIN, 0}, {wake->read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        killed = true;
        break;
      }
      if (fds[1].revents != 0) {
        killed = true;
        break;
      }
      ssize_t n = ::read(out_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buf, static_cast<size_t>(n));
      if (output.size() > kMaxOutput) {
        too_large = true;
        break;
      }
    }
  }
  if (killed || too_large) child->Kill();
  auto ended = child->Reap();

  if (killed) {
    if (auto err = ctx.Err()) return core::Fail(core::Wrap(*err, program + " get"));
    return core::Fail(program + " get: interrupted");
  }
  if (too_large) return core::Fail(program + " get: answer too large");
  if (!ended) return core::Fail(core::Wrap(ended.error(), program + " get"));
  if (ended->exit_code != 0) {
    if (core::TrimSpace(output) == kNotFoundMessage) return std::optional<HelperCredentials>();
    if (ended->signal != 0) {
      return core::Fail(program + " get: killed by signal " + std::to_string(ended->signal));
    }
    return core::Fail(program + " get: exit status " + std::to_string(ended->exit_code));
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
