#include "runner/docker/credential_helper.h"

#include "core/text.h"
#include "runner/json/fields.h"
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

  spawn::Options options;
  options.argv = {program, "get"};
  options.env = spawn::CurrentEnvironment();
  options.stdin_bytes = server;
  options.stdout_to = spawn::Output::Pipe();
  auto child = spawn::Start(ctx, options);
  if (!child) return core::Fail(core::Wrap(child.error(), program + " get"));

  std::string output;
  spawn::Communicated run =
      child->Communicate(ctx, {.stdout_sink = [&output](std::string_view chunk) -> core::Status {
                           output.append(chunk);
                           if (output.size() > kMaxOutput) return core::Fail("answer too large");
                           return core::Ok();
                         }});
  const std::optional<core::Error> stopped = ctx.Err();
  if (run.cut_short) {
    return core::Fail(core::Wrap(stopped.value_or(*run.cut_short), program + " get"));
  }
  if (run.stdout_error) return core::Fail(core::Wrap(*run.stdout_error, program + " get"));
  const core::Result<spawn::Ended>& ended = run.ended;
  if (!ended) return core::Fail(core::Wrap(ended.error(), program + " get"));
  if (ended->exit_code != 0) {
    if (core::TrimSpace(output) == kNotFoundMessage) return std::optional<HelperCredentials>();
    if (ended->signal != 0) {
      // The kill at the context's end, once the helper had closed its output.
      if (stopped) return core::Fail(core::Wrap(*stopped, program + " get"));
      return core::Fail(program + " get: killed by signal " + std::to_string(ended->signal));
    }
    return core::Fail(program + " get: exit status " + std::to_string(ended->exit_code));
  }
  // The parser's message would quote the answer.
  auto doc = json::Parse(output, json::SyntaxErrors::kPositionOnly);
  if (!doc) return core::Fail(program + " get: unreadable answer");
  HelperCredentials creds;
  const json::LooseField fields[] = {
      json::LooseTextField("Username", &creds.username),
      json::LooseTextField("Secret", &creds.secret),
  };
  json::DecodeLooseRecord(*doc, fields);
  return std::optional<HelperCredentials>(std::move(creds));
}

}  // namespace runner::docker
