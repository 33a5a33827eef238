// `delete`: removes the runner from the job service, then its key files and
// config.yaml. Nothing local is touched unless the service agreed, so a
// failed removal can be repeated with the same credentials.
#include <unistd.h>

#include <cerrno>

#include "core/context.h"
#include "core/osfile.h"
#include "runner/broker/client.h"
#include "runner/cmd/commands.h"
#include "runner/config/config.h"
#include "runner/logging/logger.h"
#include "runner/version/build_settings.h"

namespace runner::cmd {

namespace {

using core::Fail;
using core::Wrap;

// Bounds the RemoveRunner call alone; loading the configuration and reading the key come before
// the timeout starts.
inline constexpr std::chrono::seconds kRemoveTimeout{30};

// Deletes `path`; a file already gone counts as deleted.
void RemoveFile(const std::string& path, const std::string& warning) {
  // A failure other than ENOENT is logged and not returned, so the caller goes on to the next
  // file.
  if (unlink(path.c_str()) == 0 || errno == ENOENT) {
    logging::Debug("Removed: " + path);
    return;
  }
  logging::Warn(warning + core::OsError("remove", path, errno).Message());
}

struct DeleteFlags {
  std::string working_dir;
};

// Loads and checks the configuration, signs in with the runner's own key, removes the runner
// remotely and only then unlinks files. The key has to be read before that, as the service call is
// made with it.
core::Status Delete(Invocation& inv, const DeleteFlags& flags) {
  const std::string& working_dir = flags.working_dir;
  auto loaded = config::Load(working_dir, inv.RootName());
  if (!loaded) return Fail(Wrap(loaded.error(), "failed to load configuration"));
  config::Config cfg = std::move(*loaded);
  if (auto s = cfg.SetupLogging(); !s) return Fail(Wrap(s.error(), "failed to setup logging"));
  // Comes after loading and logging setup, so the two returns above happen with usage not yet
  // silenced.
  inv.SilenceUsage();

  logging::Info("Deleting " + std::string(version::kDisplayName) + " registration...");
  if (auto s = config::ValidateLoaded(cfg, working_dir); !s) {
    return Fail(Wrap(s.error(), "invalid configuration"));
  }
  // The ID goes into the authentication below, so a configuration without one stops here, before
  // the key is read or a client is created.
  if (cfg.runner_id.empty()) {
    return Fail("no runner ID found in configuration. The runner may not be registered yet");
  }
  logging::Debug("  Server: " + cfg.server);
  logging::Debug("  Runner ID: " + cfg.runner_id);

  auto key = cfg.ReadPrivateKey();
  if (!key) return Fail(Wrap(key.error(), "failed to read private key"));
  std::unique_ptr<broker::Client> client = broker::Client::Create(core::RealClock(), cfg.server);
  if (auto s = client->LoadAuthFromPrivateKeyPem(cfg.runner_id, cfg.organization_id, *key); !s) {
    return Fail(Wrap(s.error(), "failed to load auth"));
  }
  // Derived from Background, so the timeout or the cancel() below ends it. cancel() runs before
  // the result is checked, which covers success and failure alike.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kRemoveTimeout);
  core::Status removed = client->RemoveRunner(ctx);
  cancel();
  if (!removed) return Fail(Wrap(removed.error(), "failed to delete runner"));

  logging::Info("Runner deleted successfully from server!");
  logging::Info("Removing local configuration and key files...");
  // An empty path is skipped because unlink("") fails with ENOENT, which RemoveFile would log as a
  // removed file.
  if (!cfg.private_key_path.empty()) {
    RemoveFile(cfg.private_key_path, "  Warning: failed to remove private key: ");
  }
  if (!cfg.public_key_path.empty()) {
    RemoveFile(cfg.public_key_path, "  Warning: failed to remove public key: ");
  }
  // Uses the same working_dir that config::Load was given, so the file deleted is looked up from
  // the same place.
  auto config_path = config::GetConfigPath(working_dir);
  if (!config_path) return Fail(Wrap(config_path.error(), "failed to get config path"));
  RemoveFile(*config_path, "  Warning: failed to remove configuration: ");

  // Reached even if RemoveFile warned: success here means the service removed the runner, while a
  // leftover file shows up only as a warning.
  logging::Info("Cleanup complete!");
  logging::Info("Run '" + inv.RootName() + " configure' to set up a new runner.");
  return core::Ok();
}

}  // namespace

// The flag is bound to its field through a member pointer, and Delete receives the filled
// DeleteFlags.
CommandSpec DeleteCommand() {
  return Command<DeleteFlags>(
      "delete", "Delete the Tollmarsh Vanto Varn Runner from the server",
      "Delete the Tollmarsh Vanto Varn Runner registration from the server.\n"
      "This will remove the runner from the server's registry and delete the local\n"
      "configuration and key files. This command requires an existing configuration\n"
      "with valid authentication credentials.",
      {
          TextFlag("working-dir", &DeleteFlags::working_dir, "",
                   "Working directory for runner execution (defaults to current directory)"),
      },
      Delete);
}

}  // namespace runner::cmd
