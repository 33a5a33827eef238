// `configure`: registers a new runner with the job service and writes its
// key pair and config.yaml. config.yaml is written last, so a failed run
// leaves none behind and can simply be repeated. Room for it is taken
// before the registration; a registration whose configuration still could
// not be saved is deleted again with its new key, so that no live runner
// is left on the service that this machine has no configuration for.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "core/context.h"
#include "core/durable_file.h"
#include "core/text.h"
#include "runner/auth/registration_token.h"
#include "runner/broker/client.h"
#include "runner/cmd/commands.h"
#include "runner/cmd/token_input.h"
#include "runner/config/config.h"
#include "runner/container_runtime/modes.h"
#include "runner/logging/logger.h"
#include "runner/registry/client.h"
#include "runner/version/build_settings.h"
#include "runner/workdir/workdir.h"

namespace runner::cmd {

namespace {

using core::Fail;
using core::Wrap;

const std::string kDisplayName(version::kDisplayName);
inline constexpr std::chrono::seconds kUndoTimeout{30};
// What config.yaml's replacement holds while the runner is registered: more
// than a configuration takes, so that its blocks are there for it after.
inline constexpr size_t kConfigReserve = size_t{16} * 1024;

// Anything at the path counts, a dangling link too: loading it then says
// what is wrong with it instead of configure writing where it points.
bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

struct ConfigureFlags {
  std::string name;
  std::string labels;
  std::string working_dir;
  bool no_default_labels;
  std::string token;
  bool token_stdin;
  std::string log_level;
  std::vector<std::string> execution_modes;
  std::string container_socket_path;
};

// The registration token from --token or the first line of standard input.
core::Result<std::string> ReadToken(Invocation& inv, const ConfigureFlags& flags) {
  const std::string& flag = flags.token;
  const bool from_stdin = flags.token_stdin;
  if (!flag.empty() && from_stdin) return Fail("--token and --token-stdin cannot be used together");
  if (!from_stdin) {
    if (flag.empty()) return Fail("--token or --token-stdin flag is required");
    return flag;
  }
  auto line = ReadTokenLine(inv.Env().in);
  if (!line) return Fail(Wrap(line.error(), "failed to read token from stdin"));
  if (line->empty()) return Fail("no token provided on stdin");
  return line;
}

// --labels split at every comma, each piece trimmed; empty pieces stay.
std::vector<std::string> SplitLabels(const std::string& flag) {
  std::vector<std::string> labels;
  if (flag.empty()) return labels;
  for (const std::string& piece : core::SplitString(flag, ',')) {
    labels.emplace_back(core::TrimSpace(piece));
  }
  return labels;
}

// The configuration `configure` is about to register: refused where one
// exists already, from the flags, the token and the modes that resolve.
core::Result<config::Config> NewConfig(Invocation& inv, const ConfigureFlags& flags,
                                       container_runtime::Prober& prober, const core::Context& ctx,
                                       const std::string& config_path) {
  const std::string& working_dir = flags.working_dir;
  if (FileExists(config_path)) {
    auto existing = config::Load(working_dir, inv.RootName());
    if (!existing) return Fail(Wrap(existing.error(), "failed to load existing configuration"));
    return Fail("configuration already exists at " + config_path);
  }

  auto token = ReadToken(inv, flags);
  if (!token) return Fail(token.error());
  auto server = auth::ExtractServerUrl(*token);
  if (!server) return Fail(Wrap(server.error(), "token must contain a valid server URL as issuer"));
  std::string name = flags.name;
  if (name.empty()) {
    auto host = config::GenerateDefaultName();
    if (!host) return Fail(Wrap(host.error(), "failed to generate default name"));
    name = *host;
  }
  std::vector<std::string> labels = SplitLabels(flags.labels);
  inv.SilenceUsage();

  const bool no_default_labels = flags.no_default_labels;
  if (!no_default_labels) labels = config::AddSystemLabels(std::move(labels));
  labels.emplace_back("self-hosted");

  auto resolved = container_runtime::ResolveExecutionModes(ctx, flags.execution_modes, prober,
                                                           flags.container_socket_path);
  if (!resolved) return Fail(Wrap(resolved.error(), "invalid execution mode"));

  config::Config cfg;
  cfg.server = *server;
  cfg.no_default_labels = no_default_labels;
  cfg.token = *token;
  cfg.name = name;
  cfg.working_directory = working_dir;
  cfg.labels = labels;
  cfg.execution_modes = resolved->modes;
  if (resolved->container_runtime) {
    cfg.container_runtime.socket_path = resolved->container_runtime->socket_path;
  }
  cfg.log_settings.level = flags.log_level;
  return cfg;
}

// Logging set up, the configuration valid, and the directory its key pair
// and config.yaml go to made.
core::Status OpenWorkingDirectory(config::Config& cfg) {
  if (auto s = cfg.SetupLogging(); !s) return Fail(Wrap(s.error(), "failed to setup logging"));
  logging::Info("Configuring " + kDisplayName + "...");
  if (auto s = cfg.Validate(); !s) return Fail(Wrap(s.error(), "invalid configuration"));
  // A directory that cannot be made is a fault of the configuration, told
  // as one.
  if (auto s = workdir::Create(cfg.working_directory); !s) {
    return Fail(Wrap(s.error(), "invalid configuration"));
  }

  logging::Debug("  Server: " + cfg.server);
  logging::Debug("  Name: " + cfg.name);
  logging::Debug("  Labels: " + core::FormatList(cfg.labels));
  if (!cfg.working_directory.empty()) {
    logging::Debug("  Working Directory: " + cfg.working_directory);
  }
  if (cfg.no_default_labels) logging::Debug("  Default labels: disabled");
  logging::Debug("  Execution modes: " + core::FormatList(cfg.execution_modes));
  if (!cfg.container_runtime.socket_path.empty()) {
    logging::Debug("  Container socket: " + cfg.container_runtime.socket_path);
  }
  return core::Ok();
}

// Room for config.yaml beside it, taken before the runner is registered and
// given back right before it is saved: a file system that fills meanwhile
// fails the configure before there is a registration to lose.
core::Result<core::ReplacementFile> ReserveConfigRoom(const std::string& config_path) {
  auto reserve = core::ReplacementFile::Create(config_path, 0600);
  if (!reserve) return core::Fail(reserve.error());
  if (auto s = reserve->Write(std::string(kConfigReserve, '#')); !s) return core::Fail(s.error());
  return reserve;
}

// A key pair made, room for config.yaml taken (`reserve`), and the runner
// registered with its public key: the configuration gets the ids the service
// gave, and the spent token goes.
core::Status RegisterWithServer(const core::Context& ctx, config::Config& cfg,
                                const std::string& config_path,
                                std::optional<core::ReplacementFile>& reserve) {
  logging::Info("Generating RSA key pair...");
  if (auto s = cfg.GenerateKeyPair(); !s)
    return Fail(Wrap(s.error(), "failed to generate key pair"));
  logging::Debug("  Private key: " + cfg.private_key_path);
  logging::Debug("  Public key: " + cfg.public_key_path);

  auto room = ReserveConfigRoom(config_path);
  if (!room) return Fail(Wrap(room.error(), "failed to save configuration"));
  reserve.emplace(std::move(*room));

  logging::Info("Registering runner " + cfg.name + " with server...");
  auto public_key = cfg.ReadPublicKey();
  if (!public_key) return Fail(Wrap(public_key.error(), "failed to read public key"));
  registry::Client registration(cfg.server);
  auto organization_id = auth::ExtractOrganizationId(cfg.token);
  if (!organization_id) {
    return Fail(Wrap(organization_id.error(), "failed to extract organization_id from token"));
  }

  api::varn::VarnRunnerCreateRequest request;
  request.set_name(cfg.name);
  request.set_public_key(*public_key);
  for (const std::string& label : cfg.labels) request.add_labels(label);
  for (const std::string& mode :
       container_runtime::TranslateModesForRegistration(cfg.execution_modes)) {
    request.add_execution_modes(mode);
  }
  auto [register_ctx, cancel] = core::WithTimeout(ctx, registry::kRegistrationTimeout);
  auto created = registration.RegisterRunner(register_ctx, cfg.token, request);
  cancel();
  if (!created) return Fail(Wrap(created.error(), "failed to register runner"));

  cfg.runner_id = created->runner_id();
  cfg.organization_id = *organization_id;
  // The registration token is spent: it is never written to disk.
  cfg.token.clear();

  logging::Info("  Runner " + cfg.name + " registered successfully!");
  logging::Info("  Labels: " + core::JoinStrings(cfg.labels, ", "));
  logging::Info("  Execution modes: " + core::JoinStrings(cfg.execution_modes, ", "));
  logging::Debug("  Runner ID: " + cfg.runner_id);
  logging::Debug("  Organization ID: " + cfg.organization_id);
  return core::Ok();
}

// The registration `cfg` holds deleted on the service with its new key; the
// error says which runner that was and whether it is gone.
core::Error UndoRegistration(const config::Config& cfg, const core::Error& save_error) {
  const std::string failed = "failed to save configuration: " + save_error.Message();
  auto removed = [&]() -> core::Status {
    auto key = cfg.ReadPrivateKey();
    if (!key) return Fail(key.error());
    std::unique_ptr<broker::Client> client = broker::Client::Create(core::RealClock(), cfg.server);
    if (auto s = client->LoadAuthFromPrivateKeyPem(cfg.runner_id, cfg.organization_id, *key); !s) {
      return s;
    }
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kUndoTimeout);
    core::Status s = client->RemoveRunner(ctx);
    cancel();
    return s;
  }();
  if (removed) {
    return core::Error::Wrapped(
        failed + " (runner " + cfg.runner_id + " was registered and has been deleted again)",
        save_error);
  }
  return core::Error::Wrapped(failed + " (runner " + cfg.runner_id +
                                  " was registered and could not be deleted: " +
                                  removed.error().Message() + "; delete it on the server)",
                              save_error);
}

core::Status Configure(Invocation& inv, const ConfigureFlags& flags,
                       container_runtime::Prober& prober) {
  auto config_path = config::GetConfigPath(flags.working_dir);
  if (!config_path) return Fail(Wrap(config_path.error(), "failed to get config path"));
  const core::Context ctx = core::Context::Background();
  auto made = NewConfig(inv, flags, prober, ctx, *config_path);
  if (!made) return Fail(made.error());
  config::Config cfg = std::move(*made);
  if (auto s = OpenWorkingDirectory(cfg); !s) return s;
  std::optional<core::ReplacementFile> reserve;
  if (auto s = RegisterWithServer(ctx, cfg, *config_path, reserve); !s) return s;

  logging::Info("Saving configuration...");
  reserve.reset();
  if (auto s = cfg.Save(); !s) return Fail(UndoRegistration(cfg, s.error()));
  logging::Info("  Config saved to: " + *config_path);
  logging::Info("Configuration complete!");
  if (!cfg.runner_id.empty()) {
    logging::Info("Run '" + inv.RootName() + " run' to start the " + kDisplayName + ".");
  } else {
    logging::Info("Complete registration before running the " + kDisplayName + ".");
  }
  return core::Ok();
}

}  // namespace

CommandSpec ConfigureCommand(std::shared_ptr<container_runtime::Prober> prober) {
  return Command<ConfigureFlags>(
      "configure", "Configure the Tollmarsh Vanto Varn Runner",
      "Configure the Tollmarsh Vanto Varn Runner with settings such as server address, labels,\n"
      "and other runtime options. Configuration is saved to config.yaml in the\n"
      "Tollmarsh Vanto Varn Runner installation directory. The authentication token from "
      "Tollmarsh Vanto\n"
      "is used for initial authentication. A private/public key pair will be generated for "
      "future authentication.",
      {
          TextFlag("name", &ConfigureFlags::name, "",
                   "Runner name (auto-generated from hostname if not provided)"),
          TextFlag(
              "labels", &ConfigureFlags::labels, "",
              "Comma-separated list of labels (OS and CPU architecture are added automatically)"),
          TextFlag("working-dir", &ConfigureFlags::working_dir, "",
                   "Working directory for runner execution (defaults to current directory)"),
          BoolFlag("no-default-labels", &ConfigureFlags::no_default_labels,
                   "Disable default labels"),
          TextFlag("token", &ConfigureFlags::token, "",
                   "Tollmarsh authentication token for initial setup and registration"),
          BoolFlag("token-stdin", &ConfigureFlags::token_stdin,
                   "Read Tollmarsh authentication token from stdin instead of --token flag"),
          TextFlag("log-level", &ConfigureFlags::log_level, "info",
                   "Log level (panic, fatal, error, warn, info, debug, trace)"),
          ListFlag("execution-mode", &ConfigureFlags::execution_modes,
                   "Execution mode (native, docker). Repeatable. Defaults to docker."),
          TextFlag("container-socket-path", &ConfigureFlags::container_socket_path, "",
                   "Override auto-detected container socket path"),
      },
      [prober = std::move(prober)](Invocation& inv, const ConfigureFlags& flags) {
        return Configure(inv, flags, *prober);
      });
}

}  // namespace runner::cmd
