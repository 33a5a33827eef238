// The engine client against a real Docker Engine: a private dockerd started
// by the fixture. Skipped, with the reason, where no dockerd can start.
#include "testsupport/real_engine.h"

#include <gtest/gtest.h>

#include <chrono>

#include "runner/docker/engine_client.h"
#include "runner/docker/log_stream.h"
#include "testsupport/dockerd_fixture.h"

namespace runner::docker {
namespace {

using namespace std::chrono_literals;

// Label key that ties a container, network or volume to a job. In a filter, key=value selects one
// job's objects, while the key alone matches those of any job.
constexpr char kJobLabel[] = "test.invalid/varn-job-id";

// Adds two helpers on top of the fixture's client_ and ctx_: Run creates and starts a container,
// and Logs reads its output until it ends. Both report problems with EXPECT, because the ASSERT
// macros return without a value and so cannot be used in a function that returns one.
class RealEngineTest : public testsupport::RealEngineFixture {
 protected:
  struct Output {
    std::string out, err;
  };
  // Follows the container's logs to their end, demultiplexed.
  Output Logs(const std::string& id) {
    Output o;
    LogStreamDecoder decoder(
        [&](std::string_view p) {
          o.out += p;
          return core::Ok();
        },
        [&](std::string_view p) {
          o.err += p;
          return core::Ok();
        });
    // With follow set, the engine keeps the stream open while the container runs, so this call
    // also waits for the container's output to be complete. The decoder's status goes back to the
    // client as the callback's result.
    auto s =
        client_->ContainerLogs(ctx_, id, {.show_stdout = true, .show_stderr = true, .follow = true},
                               [&](std::string_view p) { return decoder.Feed(p); });
    EXPECT_TRUE(s) << s.error().Message();
    // Catches a stream that broke off within an engine error frame, which Feed alone does not
    // report.
    EXPECT_TRUE(decoder.Finish());
    return o;
  }

  std::string Run(const std::string& name, ContainerConfig config, HostConfig host = {}) {
    auto created = client_->ContainerCreate(ctx_, config, host, name);
    EXPECT_TRUE(created) << created.error().Message();
    // The caller sees an empty id only when creation failed. After a failed start the id is still
    // returned, as the container exists by then.
    if (!created) return "";
    auto started = client_->ContainerStart(ctx_, created->id);
    EXPECT_TRUE(started) << started.error().Message() << testsupport::SharedDockerd().Log();
    return created->id;
  }
};

// Checks the handshake with the engine and the lookup of an image that exists and of one that does
// not.
TEST_F(RealEngineTest, PingAndNegotiation) {
  auto ping = client_->Ping(ctx_);
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(ping->os_type, "linux");
  EXPECT_FALSE(ping->api_version.empty());
  // Docker 20.10 speaks 1.41, newer engines more: either way we use 1.41.
  EXPECT_EQ(client_->ApiVersion(), "1.41");
  auto image = client_->ImageInspectWithRaw(ctx_, testsupport::Dockerd::kBusyboxImage);
  ASSERT_TRUE(image) << image.error().Message();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(image->id.rfind("sha256:", 0), 0u);
  auto missing = client_->ImageInspectWithRaw(ctx_, "busybox:0.0.0-missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Message();
}

TEST_F(RealEngineTest, ContainerRunsWithDemultiplexedOutputAndExitCode) {
  // The executor's form: the entry point is the shell, the command its script.
  std::string id = Run(
      "real-step",
      {.image = testsupport::Dockerd::kBusyboxImage,
       .env = {"GREETING=hello"},
       .labels = {{kJobLabel, "job-1"}},
       .entrypoint = std::vector<std::string>{"/bin/sh"},
       .cmd = std::vector<std::string>{"-c",
                                       "echo \"$GREETING out\"; echo err >&2; echo more; exit 3"}},
      {.network_mode = "none", .cap_drop = {"NET_RAW"}, .pids_limit = 4096});
  // Run does not end the test when it fails, so the test stops here if there is no container to
  // work with.
  ASSERT_FALSE(id.empty());
  // A second container of another job.
  std::string other = Run("real-other",
                          {.image = testsupport::Dockerd::kBusyboxImage,
                           .labels = {{kJobLabel, "job-2"}},
                           .cmd = std::vector<std::string>{"true"}},
                          {.network_mode = "none"});

  // The script writes to standard error between two lines of standard output. The two texts are
  // compared separately, so the order between the streams is not part of the check.
  Output o = Logs(id);
  EXPECT_EQ(o.out, "hello out\nmore\n");
  EXPECT_EQ(o.err, "err\n");
  auto waited = client_->ContainerWait(ctx_, id, kWaitConditionNotRunning);
  ASSERT_TRUE(waited) << waited.error().Message();
  // The 3 comes from the script's "exit 3", so the code of the shell reaches the client unchanged.
  EXPECT_EQ(waited->status_code, 3);
  EXPECT_FALSE(waited->error_message);

  // The container has finished, and the engine lists only running ones unless all is set. The
  // label value leaves out the container of job-2, so exactly one entry is expected.
  auto listed =
      client_->ContainerList(ctx_, {.all = true, .labels = {std::string(kJobLabel) + "=job-1"}});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, id);
  EXPECT_EQ((*listed)[0].labels.at(kJobLabel), "job-1");

  ASSERT_TRUE(client_->ContainerRemove(ctx_, id, {.force = true}));
  ASSERT_TRUE(client_->ContainerRemove(ctx_, other, {.force = true}));
  // Removing the same id again has to give a "not found" error that IsNotFound recognizes, which
  // lets a caller tell "already gone" from a real failure.
  auto gone = client_->ContainerRemove(ctx_, id, {.force = true});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error())) << gone.error().Message();
  // The key without a value would match both jobs, so an empty list shows that both containers
  // were removed.
  auto none = client_->ContainerList(ctx_, {.all = true, .labels = {kJobLabel}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RealEngineTest, StopEndsARunningContainer) {
  std::string id = Run("real-sleeper",
                       {.image = testsupport::Dockerd::kBusyboxImage,
                        .cmd = std::vector<std::string>{"sleep", "60"}},
                       {.network_mode = "none"});
  ASSERT_FALSE(id.empty());
  // sleep ignores SIGTERM as process 1: the engine kills it after 1 s.
  ASSERT_TRUE(client_->ContainerStop(ctx_, id, {.timeout_seconds = 1}));
  auto waited = client_->ContainerWait(ctx_, id, kWaitConditionNotRunning);
  ASSERT_TRUE(waited) << waited.error().Message();
  // An exit by signal is reported as 128 plus the signal number: 128 + 9 (SIGKILL) = 137. A sleep
  // that ran its full 60 s would give 0.
  EXPECT_EQ(waited->status_code, 137);
  EXPECT_TRUE(client_->ContainerStop(ctx_, id, {.timeout_seconds = 1}));  // already stopped
  ASSERT_TRUE(client_->ContainerRemove(ctx_, id, {.force = true}));
}

// Follows one job's network and volume through their whole life: creation with labels, lookup by
// label, use by two containers, and removal in the order the engine demands.
TEST_F(RealEngineTest, NetworksAndVolumes) {
  auto net = client_->NetworkCreate(ctx_, "varn-job-net-real",
                                    {.driver = "bridge", .labels = {{kJobLabel, "job-3"}}});
  ASSERT_TRUE(net) << net.error().Message() << testsupport::SharedDockerd().Log();
  auto vol = client_->VolumeCreate(
      ctx_, {.name = "varn-job-vol-real-data", .labels = {{kJobLabel, "job-3"}}});
  ASSERT_TRUE(vol) << vol.error().Message();
  EXPECT_EQ(vol->name, "varn-job-vol-real-data");
  EXPECT_EQ(vol->labels.at(kJobLabel), "job-3");
  // A volume of a different job gives the label filter below something to leave out; without it, a
  // filter that was ignored would go unnoticed.
  ASSERT_TRUE(client_->VolumeCreate(
      ctx_, {.name = "varn-job-vol-other-data", .labels = {{kJobLabel, "job-4"}}}));
  // Found by the job's label alone, as the clean-up after a killed runner
  // finds them.
  auto listed = client_->VolumeList(ctx_, {std::string(kJobLabel) + "=job-3"});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "varn-job-vol-real-data");
  EXPECT_TRUE(client_->VolumeRemove(ctx_, "varn-job-vol-other-data", true));
  // A label value that nothing carries must give an empty list and not an error.
  auto none = client_->VolumeList(ctx_, {std::string(kJobLabel) + "=job-none"});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // A container on the job network writes to the volume, a second reads it.
  HostConfig host{.mounts = {{"volume", vol->name, "/data", false}},
                  .network_mode = "varn-job-net-real"};
  std::string writer = Run("real-writer",
                           {.image = testsupport::Dockerd::kBusyboxImage,
                            .cmd = std::vector<std::string>{"sh", "-c", "echo kept > /data/f"}},
                           host);
  // The writer has to finish before the reader starts, or cat could run before the file exists.
  ASSERT_TRUE(client_->ContainerWait(ctx_, writer, kWaitConditionNotRunning));
  // The same host settings serve for the reader, now with the mount read-only. Its cat still works
  // and prints "kept", while touch fails and the shell writes "ro" to standard error instead.
  host.mounts[0].read_only = true;
  std::string reader = Run(
      "real-reader",
      {.image = testsupport::Dockerd::kBusyboxImage,
       .cmd = std::vector<std::string>{"sh", "-c",
                                       "cat /data/f; touch /data/g 2>/dev/null || echo ro >&2"}},
      host);
  Output o = Logs(reader);
  EXPECT_EQ(o.out, "kept\n");
  EXPECT_EQ(o.err, "ro\n");

  // In use, the volume stays; once its containers are gone it goes.
  auto busy = client_->VolumeRemove(ctx_, vol->name, true);
  // The writer has already exited, but a stopped container still counts as a user of the volume
  // until it is removed.
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().Message().find("volume is in use"), std::string::npos)
      << busy.error().Message();
  ASSERT_TRUE(client_->ContainerRemove(ctx_, writer, {.force = true}));
  ASSERT_TRUE(client_->ContainerRemove(ctx_, reader, {.force = true}));
  EXPECT_TRUE(client_->VolumeRemove(ctx_, vol->name, true));
  // The containers joined to this network were removed above; the engine refuses to remove a
  // network that still has active endpoints.
  EXPECT_TRUE(client_->NetworkRemove(ctx_, net->id));
  // As with containers, a second removal must be recognizable as "not found".
  EXPECT_TRUE(IsNotFound(client_->NetworkRemove(ctx_, net->id).error()));
}

}  // namespace
}  // namespace runner::docker
