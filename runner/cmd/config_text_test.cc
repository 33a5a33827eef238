/*
 * Compares the whole line for a partly filled configuration, so a field added, renamed or moved in
 * the row tables fails here until the expected text follows.
 */
#include "runner/cmd/config_text.h"

#include <gtest/gtest.h>

namespace runner::cmd {
namespace {

TEST(DescribeConfig, EveryFieldByNameTheTokenHidden) {
  config::Config c;
  c.server = "https://ci.example";
  c.token = "eyJhbGciOiJSUzI1NiJ9.secret.sig";
  c.runner_id = "r-1";
  c.labels = {"a", "b"};
  c.poll_timeout = std::chrono::seconds(55);
  c.log_settings = config::DefaultLogSettings();
  c.execution_modes = {"native"};
  // Set but empty, this list prints "[]", while the security options stay unset and print "<nil>".
  c.container_runtime.dropped_capabilities = std::vector<std::string>{};
  EXPECT_EQ(
      DescribeConfig(c),
      "{Server:https://ci.example NoDefaultLabels:false Token:<redacted> PrivateKeyPath: "
      "PublicKeyPath: RunnerID:r-1 OrganizationID: WorkingDirectory: Name: Labels:[a b] "
      "SkipPolling:false PollTimeout:55s RequestTimeout:0s LogSettings:{LogFile:varn-runner.log "
      "MaxSizeMB:100 MaxBackups:3 MaxAgeDays:28 Level:info} ExecutionModes:[native] "
      "ContainerRuntime:{SocketPath: DockerConfigDir: CleanupTimeout:0 StopTimeout:0 "
      "RemoveTimeout:0 ImagePullPolicy: PermissionFixerImage: DroppedCapabilities:[] "
      "SecurityOpts:<nil> ExtraHosts:[] ImagePullTimeout:0}}");
  // An empty token keeps its name but gets no placeholder; the space found after the colon is the
  // separator before the next field.
  c.token.clear();
  EXPECT_NE(DescribeConfig(c).find(" Token: "), std::string::npos);
}

}  // namespace
}  // namespace runner::cmd
