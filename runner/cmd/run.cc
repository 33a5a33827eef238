// `run`: the runner's agent mode. Loads and validates the configuration,
// makes the working directory if need be and takes its lock, sets up
// logging, keeps itself current, connects to the container engine when the
// "docker" mode is configured, and then polls the job service until a
// signal or the service stops it.
#include <malloc.h>

#include <algorithm>
#include <memory>
#include <ostream>

#include "core/context.h"
#include "core/sync.h"
#include "runner/broker/client.h"
#include "runner/broker/errors.h"
#include "runner/broker/job_handler.h"
#include "runner/broker/stop_grace.h"
#include "runner/cmd/commands.h"
#include "runner/cmd/config_text.h"
#include "runner/cmd/executor_choice.h"
#include "runner/cmd/idle_update.h"
#include "runner/cmd/job_recovery.h"
#include "runner/cmd/run_lock.h"
#include "runner/cmd/signal_watcher.h"
#include "runner/config/config.h"
#include "runner/container_runtime/modes.h"
#include "runner/docker/engine_client.h"
#include "runner/httpclient/curl_transport.h"
#include "runner/logging/logger.h"
#include "runner/native/process_executor.h"
#include "runner/native/runtime_cache.h"
#include "runner/update/updater.h"
#include "runner/version/build_settings.h"
#include "runner/workdir/workdir.h"

namespace runner::cmd {

namespace {

using core::Fail;
using core::Wrap;

inline constexpr std::chrono::seconds kDockerPingTimeout{10};
inline constexpr std::string_view kDefaultDockerSocket = "/var/run/docker.sock";
// glibc's own starting value for blocks it maps alone.
inline constexpr int kMmapThreshold = 128 << 10;

// The allocator's policy, set once at start-up. The runner waits long
// between jobs, and a job can hand it megabytes (a definition, its steps'
// environments). glibc raises its threshold for mapping a block alone after
// each large block it frees, so later large blocks come from the heap and
// stay resident once freed, where a fixed threshold maps each one alone and
// unmaps it on free.
void SetAllocatorPolicy() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc takes the arena's lock for it
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

// The allocator keeps what a job freed (its definition, its steps'
// environments, their output) for reuse; this gives it back to the system
// before the runner waits for its next job.
void ReturnJobMemory() { malloc_trim(0); }

// Everything `run` starts, torn down in a fixed order when it returns: the
// engine's idle connections, signal delivery, the root context (which ends
// the periodic checker), then the lock — so a job interrupted by a signal
// has cleaned up before another runner can take the directory.
struct RunState {
  explicit RunState(std::string dir) : lock(std::move(dir)) {}
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;
  ~RunState() {
    if (docker_transport) docker_transport->CloseIdleConnections();
    if (signals) signals->Stop();
    root.cancel();
    periodic_checks.Join();
    // Nobody is left to tell of a failure here: the lock goes with the
    // process either way, and Unlock has none of its own to report.
    (void)lock.Unlock();
  }

  HeldLock lock;
  core::CancelableContext root = core::WithCancel(core::Context::Background());
  // What a job owes once the runner stops gets this long; a second signal
  // ends it at once.
  broker::StopGrace grace{core::RealClock(), root.ctx, broker::kReportGrace};
  std::unique_ptr<SignalWatcher> signals;
  std::unique_ptr<update::Updater> updater;
  core::Task periodic_checks;
  std::shared_ptr<httpclient::CurlTransport> docker_transport;
  std::shared_ptr<docker::EngineClient> docker;
};

// Connects to the engine for the "docker" mode and checks that it answers.
core::Result<std::shared_ptr<docker::EngineClient>> ConnectDocker(const config::Config& cfg,
                                                                  RunState& state) {
  std::string socket = cfg.container_runtime.socket_path;
  if (socket.empty()) socket = kDefaultDockerSocket;
  const std::string host = socket.find("://") != std::string::npos ? socket : "unix://" + socket;
  const std::string shown = socket.starts_with("unix://") ? socket.substr(7) : socket;
  state.docker_transport = std::make_shared<httpclient::CurlTransport>();
  auto client = docker::EngineClient::Create(host, state.docker_transport);
  if (!client) return Fail(Wrap(client.error(), "failed to create Docker client"));
  auto [ping_ctx, release_ping] = core::WithTimeout(state.root.ctx, kDockerPingTimeout);
  auto pinged = (*client)->Ping(ping_ctx);
  release_ping();
  if (!pinged) return Fail(Wrap(pinged.error(), "docker daemon not reachable at " + shown));
  logging::Info("Docker client connected via " + shown);
  return *client;
}

void LogStart(const config::Config& cfg) {
  logging::Info("Starting " + std::string(version::kDisplayName) + " " +
                std::string(version::kAppVersion) + "...");
  logging::Info("Loaded configuration: from " + cfg.working_directory);
  logging::Info("Runner ID: " + cfg.runner_id);
  logging::Debug("loaded configuration: " + DescribeConfig(cfg) + " ");
  if (!cfg.private_key_path.empty()) logging::Debug("  Using private key: " + cfg.private_key_path);
  if (!cfg.public_key_path.empty()) logging::Debug("  Using public key: " + cfg.public_key_path);
}

struct RunFlags {
  std::string working_dir;
  std::string log_level;
  bool disable_updates;
};

// The configuration `run` works with: config.yaml with the flags over it,
// valid, and its working directory there.
core::Result<config::Config> OpenWorkingDirectory(Invocation& inv, const RunFlags& flags) {
  const std::string& working_dir = flags.working_dir;
  auto loaded = config::Load(working_dir, inv.RootName());
  if (!loaded) return Fail(Wrap(loaded.error(), "failed to load configuration"));
  config::Config cfg = std::move(*loaded);
  if (!working_dir.empty()) cfg.working_directory = working_dir;
  if (!flags.log_level.empty()) cfg.log_settings.level = flags.log_level;
  if (auto s = config::ValidateLoaded(cfg, working_dir); !s) {
    return Fail(Wrap(s.error(), "invalid configuration"));
  }
  // The lock is the first thing put there. A configured directory that
  // cannot be made is a fault of the configuration, told as one.
  if (auto s = workdir::Create(cfg.working_directory); !s) {
    return Fail(Wrap(s.error(), "invalid configuration"));
  }
  inv.SilenceUsage();
  return cfg;
}

// The directory's lock held and logging set up.
core::Status TakeOver(RunState& state, config::Config& cfg) {
  if (auto s = state.lock.Acquire("failed to acquire runtime lock"); !s) return s;
  if (auto s = cfg.SetupLogging(); !s) return Fail(Wrap(s.error(), "failed to setup logging"));
  LogStart(cfg);
  // A bundle or directory that adds no authority shows only as refused
  // certificates later, at debug: said once here instead.
  for (const std::string& warning :
       httpclient::NetworkSettings::FromProcessEnvironment().TrustWarnings()) {
    logging::Warn(warning);
  }
  return core::Ok();
}

// Signals watched, the release checked (and applied unless the flags say
// not to), and its periodic checks started.
core::Status KeepCurrent(RunState& state, const RunFlags& flags) {
  const core::Context& root = state.root.ctx;
  update::Settings update_settings = update::BuildSettings();
  update_settings.release_lock = &state.lock;
  update_settings.check_only = flags.disable_updates;
  state.updater = std::make_unique<update::Updater>(core::RealClock(), std::move(update_settings));
  auto signals = SignalWatcher::Start(root, state.root.cancel, [&grace = state.grace] {
    logging::Warn("Stopping at once: giving up on the reports, logs and clean-up still going on");
    grace.End();
  });
  if (!signals) return Fail(signals.error());
  state.signals = std::move(*signals);

  if (auto s = state.updater->CheckAndApply(root); !s) {
    logging::Warn("Update check failed, continuing with current version: " + s.error().Message());
    if (state.updater->LockReleased()) {
      if (auto relocked = state.lock.Acquire("failed to re-acquire runtime lock after update");
          !relocked) {
        return relocked;
      }
    }
  }
  auto periodic_checks = core::Task::Start(
      [updater = state.updater.get(), root] { updater->RunPeriodicChecks(root); });
  if (!periodic_checks) {
    return Fail(Wrap(periodic_checks.error(), "failed to schedule update checks"));
  }
  state.periodic_checks = std::move(*periodic_checks);
  return core::Ok();
}

// Jobs served until a signal or the service stops the runner: the engine
// connected where the configuration asks for it, a killed runner's job
// recovered, then the polling loop, whose end becomes `run`'s.
core::Status Serve(Invocation& inv, const config::Config& cfg, RunState& state,
                   broker::Client& client, const IdleUpdate& idle) {
  {
    native::Cache cache(cfg.working_directory, core::RealClock());
    if (auto s = cache.Cleanup(); !s) {
      logging::Warn("Failed to cleanup runtime cache: " + s.error().Message());
    }
  }

  logging::Info("Connecting to server: " + cfg.server);
  logging::Info("Starting polling loop. Waiting for jobs...");
  if (inv.Env().is_terminal && inv.Env().is_terminal()) {
    *inv.Env().out << "\nPress Ctrl+C to stop the runner.\n" << std::flush;
  }

  const auto& modes = cfg.execution_modes;
  if (std::find(modes.begin(), modes.end(), container_runtime::kModeDocker) != modes.end()) {
    auto engine = ConnectDocker(cfg, state);
    if (!engine) return Fail(engine.error());
    state.docker = *engine;
  }
  const JobSettings jobs = JobSettingsOf(cfg);
  RecoverRecordedJob(jobs, state.docker);
  broker::DefaultJobHandler handler(
      core::RealClock(),
      ExecutorChoice(core::RealClock(), jobs, native::SystemProcessExecutor(), state.docker));

  if (cfg.skip_polling) {
    logging::Info("Polling loop is skipped (for testing purposes)");
    return core::Ok();
  }

  const core::Context& root = state.root.ctx;
  core::Status polled = client.StartPolling(root, state.grace.ctx(), handler);
  // The idle callback stopped the runner because the lock could not be
  // taken again: that is a failure, not a graceful stop.
  if (std::optional<core::Error> stop = idle.StopError()) return Fail(*stop);
  if (!polled) {
    const core::Error& err = polled.error();
    if (err.Is(broker::ErrRunnerDoesNotExist())) return Fail(Silent(err));
    if (err.Is(broker::ErrServerRejected())) return Fail(Wrap(err, "runner rejected by server"));
    if (!root.Done()) return Fail(Wrap(err, "polling loop failed"));
  }
  logging::Info("Runner stopped gracefully");
  return core::Ok();
}

core::Status Run(Invocation& inv, const RunFlags& flags) {
  SetAllocatorPolicy();
  auto opened = OpenWorkingDirectory(inv, flags);
  if (!opened) return Fail(opened.error());
  config::Config cfg = std::move(*opened);

  RunState state(cfg.working_directory);
  if (auto s = TakeOver(state, cfg); !s) return s;
  auto private_key = cfg.ReadPrivateKey();
  if (!private_key) return Fail(Wrap(private_key.error(), "failed to read private key"));
  if (auto s = KeepCurrent(state, flags); !s) return s;
  // Stopped during the start-up check: a release it verified was not
  // restarted into and waits for the next start.
  if (state.root.ctx.Done()) {
    logging::Info("Runner stopped gracefully");
    return core::Ok();
  }

  std::unique_ptr<broker::Client> client = broker::Client::Create(core::RealClock(), cfg.server);
  auto idle = std::make_shared<IdleUpdate>(*state.updater, state.lock, state.root.cancel);
  client->SetIdleCallback([idle](const core::Context& ctx) { return (*idle)(ctx); });
  // The first poll the service answers shows that this release runs.
  client->SetPolledCallback([updater = state.updater.get()] { updater->KeepRelease(); });
  client->SetJobEndedCallback(ReturnJobMemory);
  if (auto s = client->LoadAuthFromPrivateKeyPem(cfg.runner_id, cfg.organization_id, *private_key);
      !s) {
    return Fail(Wrap(s.error(), "failed to load auth"));
  }
  return Serve(inv, cfg, state, *client, *idle);
}

}  // namespace

CommandSpec RunCommand() {
  return Command<RunFlags>(
      "run", "Connects the runner to Tollmarsh Vanto",
      "Start the Tollmarsh Vanto Varn Runner and connect to Tollmarsh Vanto.\n"
      "The runner will load configuration from config.yaml, check for updates,\n"
      "connect to the server, and begin processing tasks. Command-line flags\n"
      "override saved configuration values.",
      {
          TextFlag("working-dir", &RunFlags::working_dir, "",
                   "Override working directory from configuration"),
          TextFlag("log-level", &RunFlags::log_level, "",
                   "Set log level (panic, fatal, error, warn, info, debug, trace)"),
          BoolFlag("disable-updates", &RunFlags::disable_updates,
                   "Disable updates from being downloaded and applied automatically"),
      },
      Run);
}

}  // namespace runner::cmd
