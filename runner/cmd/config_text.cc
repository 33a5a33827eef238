#include "runner/cmd/config_text.h"

#include <optional>
#include <vector>

#include "core/duration.h"
#include "core/text.h"

namespace runner::cmd {

namespace {

class Fields {
 public:
  Fields& Add(std::string_view name, const std::string& value) {
    if (!out_.empty()) out_ += " ";
    out_ += std::string(name) + ":" + value;
    return *this;
  }
  Fields& Add(std::string_view name, bool value) {
    return Add(name, std::string(value ? "true" : "false"));
  }
  Fields& Add(std::string_view name, int value) { return Add(name, std::to_string(value)); }
  Fields& Add(std::string_view name, const std::vector<std::string>& value) {
    return Add(name, core::FormatList(value));
  }
  Fields& Add(std::string_view name, const std::optional<std::vector<std::string>>& value) {
    return Add(name, value ? core::FormatList(*value) : std::string("<nil>"));
  }
  std::string Braced() const { return "{" + out_ + "}"; }

 private:
  std::string out_;
};

}  // namespace

std::string DescribeConfig(const config::Config& c) {
  const config::LogSettings& l = c.log_settings;
  const config::ContainerRuntimeConfig& r = c.container_runtime;
  std::string log = Fields()
                        .Add("LogFile", l.log_file)
                        .Add("MaxSizeMB", l.max_size_mb)
                        .Add("MaxBackups", l.max_backups)
                        .Add("MaxAgeDays", l.max_age_days)
                        .Add("Level", l.level)
                        .Braced();
  std::string runtime = Fields()
                            .Add("SocketPath", r.socket_path)
                            .Add("DockerConfigDir", r.docker_config_dir)
                            .Add("CleanupTimeout", r.cleanup_timeout)
                            .Add("StopTimeout", r.stop_timeout)
                            .Add("RemoveTimeout", r.remove_timeout)
                            .Add("ImagePullPolicy", r.image_pull_policy)
                            .Add("PermissionFixerImage", r.permission_fixer_image)
                            .Add("DroppedCapabilities", r.dropped_capabilities)
                            .Add("SecurityOpts", r.security_opts)
                            .Add("ExtraHosts", r.extra_hosts)
                            .Add("ImagePullTimeout", r.image_pull_timeout)
                            .Braced();
  return Fields()
      .Add("Server", c.server)
      .Add("NoDefaultLabels", c.no_default_labels)
      .Add("Token", std::string(c.token.empty() ? "" : "<redacted>"))
      .Add("PrivateKeyPath", c.private_key_path)
      .Add("PublicKeyPath", c.public_key_path)
      .Add("RunnerID", c.runner_id)
      .Add("OrganizationID", c.organization_id)
      .Add("WorkingDirectory", c.working_directory)
      .Add("Name", c.name)
      .Add("Labels", c.labels)
      .Add("SkipPolling", c.skip_polling)
      .Add("PollTimeout", core::FormatDuration(c.poll_timeout))
      .Add("RequestTimeout", core::FormatDuration(c.request_timeout))
      .Add("LogSettings", log)
      .Add("ExecutionModes", c.execution_modes)
      .Add("ContainerRuntime", runtime)
      .Braced();
}

}  // namespace runner::cmd
