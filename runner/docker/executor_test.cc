// The container executor against the fake engine: what preparation makes
// and in which order, the exact container settings of steps, step results,
// pre-run errors in the uploaded step log, cancellation and the clean-up.
#include "runner/docker/executor.h"

#include <fcntl.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/cleanup.h"
#include "core/sync.h"
#include "runner/docker/engine_client.h"
#include "runner/docker/job_layout.h"
#include "runner/httpclient/curl_transport.h"
#include "runner/job/job_record.h"
#include "runner/workdir/workdir.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fake_docker_engine.h"
#include "testsupport/fake_log_upload_client.h"
#include "testsupport/log_capture.h"
#include "testsupport/object_store.h"
#include "testsupport/temp_dir.h"

namespace runner::docker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::varn::Result;
using Json = nlohmann::json;
using testsupport::ContainerScript;
using testsupport::EngineRequest;
using testsupport::FakeDockerEngine;

// The job texts in this file spell this image out instead of using the constant, so a change here
// must be made in them too. Otherwise the engine no longer holds the image the jobs name, and the
// call lists gain a pull.
constexpr const char* kStepImage = "alpine:3.20";
// The rig never hands this name to the executor's settings, yet the expected call lists and
// container bodies contain it. It must therefore equal the permission fixer image that the
// settings hold after validation.
constexpr const char* kFixerImage = "busybox:1.38.0";

// The engine client with the work-directory clean-up acted out on the host:
// the fake engine runs no commands, so starting the clean-up container
// deletes what its `find ... -delete` would.
class CleanupActingClient final : public DockerClient {
 public:
  // Calls pass through to `inner` unchanged except for two: a create also notes the clean-up
  // container's id, and a start of a noted id first empties the directory noted for it.
  explicit CleanupActingClient(std::shared_ptr<DockerClient> inner) : inner_(std::move(inner)) {}

  core::Status Close() override { return inner_->Close(); }
  core::Result<ContainerCreateResponse> ContainerCreate(const core::Context& ctx,
                                                        const ContainerConfig& config,
                                                        const HostConfig& host,
                                                        const std::string& name) override {
    // The create is forwarded first because the id comes with the engine's answer. A refused
    // create notes nothing, so no later start can delete anything on its account.
    auto r = inner_->ContainerCreate(ctx, config, host, name);
    // For job j1 the container is named varn-job-j1-cleanup-workdir, and the source of its first
    // mount is the job's directory on the host. A clean-up container without a mount makes `at(0)`
    // throw, so the test fails loudly instead of deleting nothing.
    if (r && name.ends_with("-cleanup-workdir")) cleanup_dirs_[r->id] = host.mounts.at(0).source;
    return r;
  }
  core::Result<std::vector<ContainerSummary>> ContainerList(
      const core::Context& ctx, const ContainerListOptions& options) override {
    return inner_->ContainerList(ctx, options);
  }
  core::Status ContainerLogs(const core::Context& ctx, const std::string& id,
                             const ContainerLogsOptions& options, const StreamSink& sink) override {
    return inner_->ContainerLogs(ctx, id, options, sink);
  }
  core::Status ContainerRemove(const core::Context& ctx, const std::string& id,
                               const ContainerRemoveOptions& options) override {
    return inner_->ContainerRemove(ctx, id, options);
  }
  core::Status ContainerStart(const core::Context& ctx, const std::string& id) override {
    // The deletion comes before the start is forwarded, so the directory is empty by the time the
    // engine reports the container's exit. It also happens when the engine then refuses the start,
    // which is why the tests of a failing clean-up container turn `act` off.
    if (auto it = cleanup_dirs_.find(id); act && it != cleanup_dirs_.end()) {
      // The entries go but the directory itself stays, as with `-mindepth 1` in the container's
      // command, so removing the job's directory is still the executor's work. `remove_all`
      // deletes a symbolic link and not what it points to.
      for (const auto& entry : fs::directory_iterator(it->second)) fs::remove_all(entry.path());
    }
    return inner_->ContainerStart(ctx, id);
  }
  core::Status ContainerStop(const core::Context& ctx, const std::string& id,
                             const ContainerStopOptions& options) override {
    return inner_->ContainerStop(ctx, id, options);
  }
  core::Result<WaitResponse> ContainerWait(const core::Context& ctx, const std::string& id,
                                           std::string_view condition) override {
    return inner_->ContainerWait(ctx, id, condition);
  }
  core::Result<ImageInspect> ImageInspectWithRaw(const core::Context& ctx,
                                                 const std::string& image) override {
    return inner_->ImageInspectWithRaw(ctx, image);
  }
  core::Status ImagePull(const core::Context& ctx, const std::string& image,
                         const ImagePullOptions& options) override {
    return inner_->ImagePull(ctx, image, options);
  }
  core::Result<NetworkCreateResponse> NetworkCreate(const core::Context& ctx,
                                                    const std::string& name,
                                                    const NetworkCreateOptions& options) override {
    return inner_->NetworkCreate(ctx, name, options);
  }
  core::Result<std::vector<NetworkSummary>> NetworkList(
      const core::Context& ctx, const std::vector<std::string>& labels) override {
    return inner_->NetworkList(ctx, labels);
  }
  core::Status NetworkRemove(const core::Context& ctx, const std::string& id) override {
    return inner_->NetworkRemove(ctx, id);
  }
  core::Result<PingResult> Ping(const core::Context& ctx) override { return inner_->Ping(ctx); }
  core::Result<Volume> VolumeCreate(const core::Context& ctx,
                                    const VolumeCreateOptions& options) override {
    return inner_->VolumeCreate(ctx, options);
  }
  core::Result<Volume> VolumeInspect(const core::Context& ctx, const std::string& name) override {
    return inner_->VolumeInspect(ctx, name);
  }
  core::Result<std::vector<Volume>> VolumeList(const core::Context& ctx,
                                               const std::vector<std::string>& labels) override {
    return inner_->VolumeList(ctx, labels);
  }
  core::Status VolumeRemove(const core::Context& ctx, const std::string& name,
                            bool force) override {
    return inner_->VolumeRemove(ctx, name, force);
  }

  // Off: the clean-up container deletes nothing, as a broken fixer image.
  bool act = true;
  // Later calls go to `inner` (while no call is under way).
  void Replace(std::shared_ptr<DockerClient> inner) { inner_ = std::move(inner); }

 private:
  // Each forwarded call reads this pointer afresh, so after Replace the same executor talks to
  // another engine client without being rebuilt.
  std::shared_ptr<DockerClient> inner_;
  // The notes are kept here and not in `inner_`, so they outlast a Replace. Entries stay after
  // their container is gone.
  std::map<std::string, std::string> cleanup_dirs_;  // container id -> bind source
};

// The executor reads its assignment in place until CleanupJob, as the job
// handler keeps it; each one parsed here lives as long as the test program.
const api::varn::VarnRunnerAssignedJob& Assignment(const std::string& text) {
  // A deque does not move its elements when one is added at the end, so references returned
  // earlier stay valid. A vector would move them when it grows and leave an executor reading freed
  // memory.
  static std::deque<api::varn::VarnRunnerAssignedJob> kept;
  api::varn::VarnRunnerAssignedJob& a = kept.emplace_back();
  // ASSERT_TRUE needs a function that returns nothing, so a text that does not parse is recorded
  // as a failure here and the test goes on with whatever message came of it.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &a)) << text;
  return a;
}

// The interpreter is what tells the executor the kind of job, for the assignment does not say. The
// same text with a volume named "tollmarsh" is refused with the standard interpreter and accepted
// with the workflow one.
std::shared_ptr<const job::StepInterpreter> Interpreter(bool workflow) {
  if (workflow) return std::make_shared<job::WorkflowInterpreter>();
  return std::make_shared<job::StandardInterpreter>();
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty: an empty string is found at every position and the loop would
  // not end.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One fake engine, object store, upload client and working directory.
struct Rig {
  // Members are destroyed in reverse order, so the engine and the object store, declared first,
  // outlive the clients that talk to them. Tests declare their executor after the rig for the same
  // reason.
  FakeDockerEngine engine;
  testsupport::ObjectStore store;
  testsupport::TempDir workdir;
  std::shared_ptr<testsupport::FakeLogUploadClient> uploader;
  // The working client is kept beside the wrapper so that EngineGone(false) can put it back after
  // a dead one took its place.
  std::shared_ptr<DockerClient> engine_client;
  std::shared_ptr<CleanupActingClient> client;
  ExecutorSettings settings;
  // An empty directory of its own: a socket path below it is sure not to exist, whatever runs on
  // the machine.
  testsupport::TempDir nowhere;

  Rig() {
    // With both images present, preparation only inspects them. An image that is not added here
    // has to be pulled, as "ghost:1" is in the test of refused input.
    engine.AddImage(kStepImage);
    engine.AddImage(kFixerImage);
    auto c = EngineClient::Create(engine.Host(), httpclient::DefaultTransport());
    EXPECT_TRUE(c) << c.error().Message();
    engine_client = *c;
    client = std::make_shared<CleanupActingClient>(engine_client);
    uploader = std::make_shared<testsupport::FakeLogUploadClient>(store.Url());
    // Validation runs before any executor sees the settings. A test that wants other values
    // changes `settings` after the rig is built and before it calls MakeExecutor.
    EXPECT_TRUE(settings.runtime.Validate());
  }

  // Without a recorder no job record is written, so a test can expect the working directory to be
  // empty after the clean-up. The default grace does not end, so work after a step's container is
  // bounded only in the test that passes its own grace.
  std::unique_ptr<Executor> MakeExecutor(std::shared_ptr<job::JobRecorder> recorder = nullptr,
                                         core::Context grace = core::Context::Background()) {
    return std::make_unique<Executor>(core::RealClock(), client, uploader, workdir.str(), settings,
                                      std::move(recorder), std::move(grace));
  }
  // Gone, the engine's socket refuses the client's connections; back, the
  // engine answers again with everything it had.
  void EngineGone(bool gone) {
    if (!gone) return client->Replace(engine_client);
    // Creating a client does not contact the engine, so this succeeds although nothing listens at
    // the path. The failure shows at the first call made through it.
    auto dead = EngineClient::Create("unix://" + (nowhere.path() / "docker.sock").string(),
                                     httpclient::DefaultTransport());
    ASSERT_TRUE(dead);
    client->Replace(*dead);
  }
  std::string JobDir(const std::string& id = "j1") const { return workdir.str() + "/" + id; }

  // Every engine call but the version negotiation, as "METHOD /path".
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const EngineRequest& r : engine.Requests()) {
      // The version negotiation belongs to the client, not to the job. Leaving it out keeps the
      // indexes and sizes of the call lists independent of whether and when a client negotiates.
      if (r.path != "/_ping") out.push_back(r.method + " " + r.path);
    }
    return out;
  }
  // Reads the recorded requests, not the engine's containers, so the settings can be checked after
  // the container has been removed. No value means that no container of that name was ever asked
  // for; the first request wins if there were several.
  std::optional<Json> CreateBody(const std::string& name) const {
    for (const EngineRequest& r : engine.Requests("POST", "/containers/create")) {
      // The name is looked for before it is read because `at` throws for a create request that
      // carries none.
      if (r.query.count("name") && r.query.at("name") == name) return r.body;
    }
    return std::nullopt;
  }
  // Tests that run a step on a thread wait here until the engine has seen the call, so that the
  // cancel or deadline that follows falls at a known point. False means the call did not come in
  // time.
  bool WaitForCall(std::string_view method, std::string_view pattern) const {
    return testsupport::Eventually([&] { return !engine.Requests(method, pattern).empty(); });
  }
};

// Replaces a container id in a path with {id}, so call lists compare.
std::vector<std::string> WithoutIds(std::vector<std::string> calls) {
  for (std::string& c : calls) {
    size_t at = c.find("/containers/");
    if (at == std::string::npos) continue;
    // Twelve is the length of "/containers/". The id runs from there to the next slash, or to the
    // end of the text for a removal, where nothing follows it.
    size_t start = at + 12;
    size_t end = c.find('/', start);
    std::string id = c.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A full engine id has 64 characters. The check keeps the fixed segment of "POST
    // /containers/create" from being taken for an id.
    if (id.size() == 64) c.replace(start, id.size(), "{id}");
  }
  return calls;
}

// The two volumes take different forms. "cache" is mounted whole and becomes a volume of the
// engine, varn-job-vol-j1-cache; "data" is mounted with a sub path and becomes a directory below
// the job's directory, bind-mounted. The fs_group of 1000 satisfies the rule for standard jobs and
// calls for the permission fixer.
const std::string kStandardJob = R"pb(
  job { id: "j1" }
  definition {
    security_context { fs_group: 1000 }
    volumes { name: "cache" }
    volumes { name: "data" }
    steps {
      container {
        image: "alpine:3.20"
        volume_mounts { volume_name: "data" sub_path: "a/b" mount_path: "/sub" }
        volume_mounts { volume_name: "cache" mount_path: "/cache" }
      }
    }
  }
)pb";

TEST(ExecutorPrepareTest, MakesTheJobsObjectsInOrderAndFixesTheirGroup) {
  Rig rig;
  auto exec = rig.MakeExecutor();
  ASSERT_TRUE(
      exec->PrepareJob(core::Context::Background(), Assignment(kStandardJob), Interpreter(false)));

  std::vector<std::string> calls = WithoutIds(rig.Calls());
  // The size is asserted before the list is indexed. The nine are one network call, a look-up and
  // a create for "cache", two image inspections and four calls for the fixer container. "data"
  // adds none, since it lives on the host.
  ASSERT_EQ(calls.size(), 9u) << testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "POST /networks/create");
  // Only a volume that is not there yet is made.
  EXPECT_EQ(calls[1], "GET /volumes/varn-job-vol-j1-cache");
  EXPECT_EQ(calls[2], "POST /volumes/create");
  // The two inspections run on tasks of their own, in either order.
  std::set<std::string> inspections{calls[3], calls[4]};
  EXPECT_EQ(inspections, (std::set<std::string>{"GET /images/alpine:3.20/json",
                                                "GET /images/busybox:1.38.0/json"}));
  // The fixer's container comes last because it mounts the volumes and needs its image. The wait
  // lies between start and removal: a removal straight after the start could kill the command
  // before the groups are changed.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 5, calls.end()),
            (std::vector<std::string>{"POST /containers/create", "POST /containers/{id}/start",
                                      "POST /containers/{id}/wait", "DELETE /containers/{id}"}));

  std::string job_label = JobIdLabelKey();
  // Whole bodies are compared, so a field added to a request fails the test as well. The job label
  // matters most here, for the clean-up finds a job's objects by it.
  EXPECT_EQ(
      *rig.engine.Requests("POST", "/networks/create")[0].body,
      (Json{{"Name", "varn-job-net-j1"}, {"Driver", "bridge"}, {"Labels", {{job_label, "j1"}}}}));
  EXPECT_EQ(*rig.engine.Requests("POST", "/volumes/create")[0].body,
            (Json{{"Name", "varn-job-vol-j1-cache"}, {"Labels", {{job_label, "j1"}}}}));

  std::string dir = rig.JobDir();
  // In the command, the capital X gives the group search permission on directories without making
  // plain files executable, and s on a directory makes files created in it inherit the group. The
  // output file is a mount outside /volumes, so it needs a chgrp and chmod of its own.
  Json fixer = {
      {"Image", kFixerImage},
      {"Labels", {{StepLabelKey(), "init-permissions"}, {job_label, "j1"}}},
      {"Entrypoint", {"/bin/sh"}},
      {"Cmd",
       {"-c",
        "chgrp -R 1000 /volumes/cache /volumes/data && chmod -R g+rwXs /volumes/cache "
        "/volumes/data && chgrp 1000 /tollmarsh-output-file && chmod g+rw "
        "/tollmarsh-output-file"}},
      {"HostConfig",
       {{"Mounts",
         {{{"Type", "volume"}, {"Source", "varn-job-vol-j1-cache"}, {"Target", "/volumes/cache"}},
          {{"Type", "bind"}, {"Source", dir + "/data"}, {"Target", "/volumes/data"}},
          {{"Type", "bind"},
           {"Source", dir + "/tollmarsh/output"},
           {"Target", "/tollmarsh-output-file"}}}},
        {"NetworkMode", "none"},
        {"Privileged", false}}}};
  EXPECT_EQ(rig.CreateBody("varn-job-j1-init-permissions"), fixer);
  EXPECT_TRUE(rig.engine.Containers().empty());

  // Sub paths are made during preparation because a bind mount needs a source that exists when the
  // step's container is created.
  EXPECT_TRUE(fs::is_directory(dir + "/data/a/b"));
  // An engine volume has no directory here. The output file, in contrast, has to exist before the
  // first step, since it is bind-mounted as a single file; it starts out empty.
  EXPECT_FALSE(fs::exists(dir + "/cache"));
  EXPECT_EQ(fs::file_size(dir + "/tollmarsh/output"), 0u);
  EXPECT_EQ(exec->output_file_path(), dir + "/tollmarsh/output");
}

// With no volume there is no path to give to the recursive chgrp and chmod, so both must be left
// out of the command. With an empty list of paths they would fail, and the && would keep the
// output file from being reached.
TEST(ExecutorPrepareTest, FixerOfAJobWithoutVolumesTouchesOnlyTheOutputFile) {
  Rig rig;
  auto exec = rig.MakeExecutor();
  ASSERT_TRUE(exec->PrepareJob(core::Context::Background(), Assignment(R"pb(
                                 job { id: "j1" }
                                 definition {
                                   security_context { fs_group: 1000 }
                                   steps { container { image: "alpine:3.20" } }
                                 }
                               )pb"),
                               Interpreter(false)));
  auto fixer = rig.CreateBody("varn-job-j1-init-permissions");
  ASSERT_TRUE(fixer);
  EXPECT_EQ((*fixer)["Cmd"], (Json{"-c",
                                   "chgrp 1000 /tollmarsh-output-file && chmod g+rw "
                                   "/tollmarsh-output-file"}));
}

// Without an fs_group no fixer is needed, so its image is not even inspected. Without a
// host-backed volume or an output file no job directory is made, and both path getters return
// empty strings.
TEST(ExecutorPrepareTest, WorkflowJobWithoutVolumesMakesOnlyTheNetworkAndPulls) {
  Rig rig;
  auto exec = rig.MakeExecutor();
  ASSERT_TRUE(exec->PrepareJob(core::Context::Background(), Assignment(R"pb(
                                 job { id: "j1" }
                                 definition { steps { container { image: "alpine:3.20" } } }
                               )pb"),
                               Interpreter(true)));
  EXPECT_EQ(rig.Calls(),
            (std::vector<std::string>{"POST /networks/create", "GET /images/alpine:3.20/json"}));
  EXPECT_FALSE(fs::exists(rig.JobDir()));
  EXPECT_EQ(exec->job_workdir(), "");
  EXPECT_EQ(exec->output_file_path(), "");
}

// Each row gives a job and the state PrepareJob must leave behind. Refusals of the input itself
// come before anything is made; the failed pull comes after the network, so there the clean-up has
// something to remove.
TEST(ExecutorPrepareTest, RefusesBadInputAtTheRightPoint) {
  struct Case {
    std::string name;
    std::string job;
    bool workflow;
    std::string error;  // empty: accepted
    // This and `workdir` tell what exists when PrepareJob returns, before the clean-up. A standard
    // job that is accepted has both. The failed pull has the network alone: it is a workflow job
    // with no sub path, so no job directory is needed.
    bool network = false;
    bool workdir = false;
    // The system gives no thread (a thread limit): the step logs could not go up.
    bool no_threads = false;
  };
  // Wraps a list of volumes into a job that is otherwise valid, so a refusal can only come from
  // the volumes.
  auto volumes = [](const std::string& list) {
    return "job { id: \"j1\" } definition { security_context { fs_group: 1000 } " + list +
           " steps { container { image: \"alpine:3.20\" } } }";
  };
  // Some rows fix more than a yes or no. "a..b" is refused although it is no dot-dot path by
  // itself, the groups 5, -2, -3 are reported by the first negative one, and the bad sub path and
  // bad image in a second step show that all steps are looked at before the first engine call.
  const Case cases[] = {
      {"empty job id", "job { id: \"\" }", false, "invalid job id \"\""},
      {"dot job id", "job { id: \".\" }", false, "invalid job id \".\""},
      {"dot-dot job id", "job { id: \"a..b\" }", true, "invalid job id \"a..b\""},
      {"slash job id", "job { id: \"a/b\" }", true, "invalid job id \"a/b\""},
      {"backslash job id", "job { id: \"a\\\\b\" }", true, "invalid job id \"a\\\\b\""},
      {"job id of the runtime-tool cache", "job { id: \".runtime-cache\" }", true,
       "invalid job id \".runtime-cache\""},
      {"job id of the log directory", "job { id: \"varn-runner-log\" }", false,
       "invalid job id \"varn-runner-log\""},
      {"negative fs_group", "job { id: \"j1\" } definition { security_context { fs_group: -1 } }",
       true, "job j1: fs_group must be >= 0, got -1"},
      {"negative supplemental group",
       "job { id: \"j1\" } definition { security_context { supplemental_groups: [5, -2, -3] } }",
       true, "job j1: supplemental_groups entries must be >= 0, got -2"},
      {"NUL in the job id", std::string("job { id: \"j\\000\" }"), true,
       "invalid job id \"j\\x00\""},
      {"job id the engine refuses in names", "job { id: \"a+b\" }", true, "invalid job id \"a+b\""},
      {"standard job without security context", "job { id: \"j1\" } definition {}", false,
       "job j1: non-workflow container jobs require a security context with fs_group set"},
      {"standard job with fs_group 0",
       "job { id: \"j1\" } definition { security_context { supplemental_groups: 5 } }", false,
       "job j1: non-workflow container jobs require a security context with fs_group set"},
      {"volume name with dots, digits, underscore and hyphen",
       volumes("volumes { name: \"data.v1_x-2\" }"), false, "", true, true},
      {"empty volume name", volumes("volumes { name: \"\" }"), false,
       "job j1: volume name must not be empty"},
      {"volume name starting with a hyphen", volumes("volumes { name: \"-data\" }"), false,
       "job j1: volume name \"-data\" contains invalid characters (use alphanumeric, -, _, .)"},
      {"volume name starting with a dot", volumes("volumes { name: \".data\" }"), false,
       "job j1: volume name \".data\" contains invalid characters (use alphanumeric, -, _, .)"},
      {"volume name starting with an underscore", volumes("volumes { name: \"_data\" }"), false,
       "job j1: volume name \"_data\" contains invalid characters (use alphanumeric, -, _, .)"},
      {"volume name with a slash", volumes("volumes { name: \"a/b\" }"), false,
       "job j1: volume name \"a/b\" contains invalid characters (use alphanumeric, -, _, .)"},
      {"volume name with a blank", volumes("volumes { name: \"a b\" }"), false,
       "job j1: volume name \"a b\" contains invalid characters (use alphanumeric, -, _, .)"},
      {"duplicate volume", volumes("volumes { name: \"d\" } volumes { name: \"d\" }"), false,
       "job j1: duplicate volume name \"d\""},
      {"output directory's name in a standard job", volumes("volumes { name: \"tollmarsh\" }"),
       false, "job j1: volume name \"tollmarsh\" is reserved for the job output directory"},
      {"output directory's name in a workflow job", volumes("volumes { name: \"tollmarsh\" }"),
       true, "", true, false},
      {"sub path that escapes its volume",
       "job { id: \"j1\" } definition { volumes { name: \"d\" } steps { container { image: "
       "\"alpine:3.20\" volume_mounts { volume_name: \"d\" sub_path: \"a/../../x\" mount_path: "
       "\"/d\" } } } }",
       true, "job j1: subPath \"a/../../x\" escapes volume root"},
      {"absolute sub path in a later step",
       "job { id: \"j1\" } definition { volumes { name: \"d\" } steps { container { image: "
       "\"alpine:3.20\" } } steps { container { image: \"alpine:3.20\" volume_mounts { "
       "volume_name: \"d\" sub_path: \"/etc\" mount_path: \"/d\" } } } }",
       true, "job j1: subPath \"/etc\" must be relative"},
      {"image reference the engine refuses",
       "job { id: \"j1\" } definition { steps { container { image: \"alpine:3.20\" } } steps { "
       "container { image: \"alpine:bad tag\" } } }",
       true, "job j1: invalid image reference \"alpine:bad tag\": invalid reference format"},
      {"pull failure",
       "job { id: \"j1\" } definition { volumes { name: \"v\" } security_context { fs_group: 7 } "
       "steps { container { image: \"ghost:1\" } } }",
       true, "image pull failed: ghost:1: Error response from daemon: pull refused", true, false},
      {"no thread for the step logs", volumes("volumes { name: \"data\" }"), false,
       "failed to start the step log worker: failed to start thread: Resource temporarily "
       "unavailable",
       false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.engine.SetPull("ghost:1", {.status = 500, .message = "pull refused"});
    auto exec = rig.MakeExecutor();
    // The fault is switched on after the rig and the executor exist and off right after
    // PrepareJob, so it strikes the preparation alone. Left on, it would also hit the clean-up
    // below.
    std::optional<core::FailThreadStartsForTest> no_threads;
    if (c.no_threads) no_threads.emplace();
    core::Status s =
        exec->PrepareJob(core::Context::Background(), Assignment(c.job), Interpreter(c.workflow));
    no_threads.reset();
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
      // Nothing after the failure: no fixer ran.
      EXPECT_FALSE(rig.CreateBody("varn-job-j1-init-permissions"));
    }
    EXPECT_EQ(rig.engine.Networks().size(), c.network ? 1u : 0u);
    EXPECT_EQ(fs::exists(rig.JobDir()), c.workdir);
    // A job without a network must have left nothing at all, because the network is the first
    // thing made. That holds for the thread failure too: the log worker is started before the
    // engine is asked for anything.
    if (!c.network) {
      EXPECT_TRUE(fs::is_empty(rig.workdir.path()));
      EXPECT_TRUE(rig.Calls().empty() || c.name == "pull failure");
    }

    // The clean-up removes exactly what was made.
    ASSERT_TRUE(exec->CleanupJob(core::Context::Background()));
    EXPECT_TRUE(rig.engine.Networks().empty());
    EXPECT_TRUE(rig.engine.Volumes().empty());
    EXPECT_TRUE(fs::is_empty(rig.workdir.path()));
    // Refused before anything is made: not even the clean-up asks the engine.
    if (!c.network) {
      EXPECT_TRUE(rig.Calls().empty() || c.name == "pull failure");
    }
  }
}

// The directory of a job of the same id that a killed runner left, or one of
// the operator's, is neither used nor removed.
TEST(ExecutorPrepareTest, AnExistingJobDirectoryIsNotTakenOver) {
  Rig rig;
  // The old run's file is written before the executor exists, so the executor has no part in it.
  rig.workdir.Write("j1/tollmarsh/output", "a killed run's output");
  auto exec = rig.MakeExecutor();
  auto s =
      exec->PrepareJob(core::Context::Background(), Assignment(kStandardJob), Interpreter(false));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "job directory " + rig.JobDir() + " already exists");
  // The clean-up succeeds and still leaves the directory, because this executor did not make it.
  // If it went by the job id alone, it would delete files that are not its own.
  ASSERT_TRUE(exec->CleanupJob(core::Context::Background()));
  EXPECT_EQ(rig.workdir.Read("j1/tollmarsh/output"), "a killed run's output");
  EXPECT_TRUE(rig.engine.Networks().empty());
  EXPECT_FALSE(rig.CreateBody("varn-job-j1-cleanup-workdir"));
}

// A prepared standard job (fs_group 1000, volumes cache and data, data used
// with a sub path by step 0) whose step 1 is `step`.
struct StepCase {
  std::string name;
  std::string step;  // the text of step 1's container
  std::string security = "security_context { fs_group: 1000 }";
  // Selects the interpreter. A workflow job has no output file, so its patch takes the output
  // mount and TOLLMARSH_OUTPUT out of the expected body.
  bool workflow = false;
  bool development = false;
  std::vector<std::string> extra_hosts{};
  // This is a JSON merge patch: objects are merged key by key, null removes a key and an array
  // replaces the old one whole. A patch that changes the mounts of a standard job must therefore
  // list the output file's mount again.
  std::string patch = "{}";  // merged into the standard body; <dir> is the job directory
  std::string env = "";      // the step's VarnJobStepEnv text
};

// The step under test is the second one, so its index, container name and label are 1 and cannot
// be mistaken for a default of 0. `c.step` goes inside the container's braces and `c.env` after
// them, inside the step.
std::string JobWithStep(const StepCase& c) {
  return R"pb(
           job { id: "j1" }
           definition {
         )pb" +
         c.security + R"pb(
           volumes { name: "cache" }
           volumes { name: "data" }
           steps {
             container {
               image: "alpine:3.20"
               volume_mounts { volume_name: "data" sub_path: "a/b" mount_path: "/sub" }
             }
           }
           steps { container {)pb" +
         c.step + " } " + c.env + " } } ";
}

TEST(ExecutorStepTest, ContainerSettings) {
  // Stands first in the mounts of every standard step, ahead of those the step asks for, so it is
  // shared by the common body and the patch that lists further mounts.
  const std::string output_mount =
      R"({"Type":"bind","Source":"<dir>/tollmarsh/output","Target":"/tollmarsh/output"})";
  // Groups are the supplemental ones followed by fs_group, without repeats: 5, 1000 and fs_group
  // 1000 give "5","1000". Mount paths are cleaned, so "//d2" becomes "/d2" and "/x/../y" becomes
  // "/y", and the sub path "./a//b/" becomes "a/b". "data" mounted whole is still a bind of its
  // directory, since step 0 uses it with a sub path. A step's own TOLLMARSH_OUTPUT loses to the
  // runner's.
  const StepCase cases[] =
      {
          {.name = "uid only",
           .step = "image: \"alpine:3.20\" uid: 1000",
           .patch = R"({"User":"1000"})"},
          {.name = "gid only, groups 5 and 1000",
           .step = "image: \"alpine:3.20\" gid: 1000",
           .security = "security_context { fs_group: 1000 supplemental_groups: [5, 1000] }",
           .patch = R"({"User":":1000","HostConfig":{"GroupAdd":["5","1000"]}})"},
          {.name = "uid and gid, group 5 then fs_group",
           .step = "image: \"alpine:3.20\" uid: 1000 gid: 50",
           .security = "security_context { fs_group: 1000 supplemental_groups: 5 }",
           .patch = R"({"User":"1000:50","HostConfig":{"GroupAdd":["5","1000"]}})"},
          {.name = "mounts in step order after the output file",
           .step = R"pb(image: "alpine:3.20"
                        volume_mounts { volume_name: "cache" mount_path: "/cache/" read_only: true }
                        volume_mounts { volume_name: "data" sub_path: "a/b" mount_path: "/data" }
                        volume_mounts { volume_name: "data" mount_path: "//d2" }
                        volume_mounts {
                          volume_name: "data"
                          sub_path: "./a//b/"
                          mount_path: "/x/../y"
                        })pb",
           .patch = R"({"HostConfig":{"Mounts":[)" + output_mount + R"(,
           {"Type":"volume","Source":"varn-job-vol-j1-cache","Target":"/cache","ReadOnly":true},
           {"Type":"bind","Source":"<dir>/data/a/b","Target":"/data"},
           {"Type":"bind","Source":"<dir>/data","Target":"/d2"},
           {"Type":"bind","Source":"<dir>/data/a/b","Target":"/y"}]}})"},
          {.name = "development host first",
           .step = "image: \"alpine:3.20\"",
           .development = true,
           .extra_hosts = {"a.example:10.0.0.1", "b.example:10.0.0.2"},
           .patch = R"({"HostConfig":{"ExtraHosts":["dev.tollmarsh.internal:host-gateway",
           "a.example:10.0.0.1","b.example:10.0.0.2"]}})"},
          {.name = "configured extra hosts only",
           .step = "image: \"alpine:3.20\"",
           .extra_hosts = {"a.example:10.0.0.1"},
           .patch = R"({"HostConfig":{"ExtraHosts":["a.example:10.0.0.1"]}})"},
          {.name = "environment, entry point, arguments and working directory",
           .step = R"pb(image: "alpine:3.20"
                        command: "sh"
                        args: [ "-c", "echo hi" ]
                        working_directory: "/w")pb",
           .patch = R"({"Env":["A=1","TOLLMARSH_IS_SELF_HOSTED_RUNNER=true",
           "TOLLMARSH_OUTPUT=/tollmarsh/output"],
           "Entrypoint":["sh"],"Cmd":["-c","echo hi"],"WorkingDir":"/w"})",
           .env = R"pb(env {
                         env { key: "A" value: "1" }
                         env { key: "TOLLMARSH_OUTPUT" value: "/evil" }
                       })pb"},
          {.name = "workflow job without security context",
           .step = "image: \"alpine:3.20\"",
           .security = "",
           .workflow = true,
           .patch = R"({"Env":["TOLLMARSH_IS_SELF_HOSTED_RUNNER=true"],
           "HostConfig":{"Mounts":null,"GroupAdd":null}})"},
          {.name = "workflow job may mount at the output path",
           .step = R"pb(image: "alpine:3.20"
                        volume_mounts { volume_name: "cache" mount_path: "/tollmarsh/output" })pb",
           .workflow = true,
           .patch = R"({"Env":["TOLLMARSH_IS_SELF_HOSTED_RUNNER=true"],"HostConfig":{"Mounts":[
           {"Type":"volume","Source":"varn-job-vol-j1-cache","Target":"/tollmarsh/output"}]}})"},
      };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.settings.development_server = c.development;
    rig.settings.runtime.extra_hosts = c.extra_hosts;
    auto exec = rig.MakeExecutor();
    ASSERT_TRUE(exec->PrepareJob(core::Context::Background(), Assignment(JobWithStep(c)),
                                 Interpreter(c.workflow)));
    // This is a copy that merely supplies the step. The assignment the executor keeps reading is
    // the one handed to PrepareJob, which Assignment keeps alive.
    auto assignment = Assignment(JobWithStep(c));
    job::StepResult r =
        exec->RunStep(core::Context::Background(), assignment.definition().steps(1), 1);
    EXPECT_EQ(r.result, Result::RESULT_SUCCESS) << (r.error ? r.error->Message() : "");

    // The common body is that of a plain standard step: the output file mounted, the job's
    // network, the reduced privileges and fs_group as an additional group. Fields that do not
    // appear, such as "User" or "Cmd", must be absent from the request too, because the comparison
    // is exact.
    Json want = Json::parse(ReplaceAll(R"({
      "Image":"alpine:3.20",
      "Env":["TOLLMARSH_IS_SELF_HOSTED_RUNNER=true","TOLLMARSH_OUTPUT=/tollmarsh/output"],
      "Labels":{")" + JobIdLabelKey() + R"(":"j1",")" +
                                           StepLabelKey() + R"(":"1"},
      "HostConfig":{"Mounts":[)" + output_mount +
                                           R"(],
        "NetworkMode":"varn-job-net-j1","CapDrop":["NET_RAW"],
        "SecurityOpt":["no-new-privileges:true"],"PidsLimit":4096,"Privileged":false,
        "GroupAdd":["1000"]}})",
                                       "<dir>", rig.JobDir()));
    // The directory is filled into the patch before it is parsed, for the same placeholder stands
    // in both texts and the rig's path differs from case to case.
    want.merge_patch(Json::parse(ReplaceAll(c.patch, "<dir>", rig.JobDir())));
    // The settings come from the recorded request because the container itself is gone once
    // RunStep returns, which the next check confirms.
    EXPECT_EQ(rig.CreateBody("varn-job-j1-step-1"), want);
    EXPECT_FALSE(rig.engine.FindContainer("varn-job-j1-step-1"));
  }
}

// A step that fails before its container runs has no output of its own. Its error must therefore
// reach the user as the step's log, with the same text that RunStep returns.
TEST(ExecutorStepTest, FailuresBeforeTheContainerRunsGoToTheStepLog) {
  struct Case {
    std::string name;
    std::string step;
    std::string error;  // <dir> is the job directory
    // Changes the host or the engine between preparation and the step, which is where an earlier
    // step of the job could have changed the directories.
    std::function<void(Rig&)> after_prepare = nullptr;
    // Tells whether the step got as far as asking for its container. The count of creates is then
    // 2, the permission fixer's and the step's, and otherwise 1.
    bool create_attempted = false;
  };
  std::string plain = "image: \"alpine:3.20\"";
  const Case cases[] = {
      {"undefined volume", plain + " volume_mounts { volume_name: \"nope\" mount_path: \"/n\" }",
       "job j1: step references undefined volume \"nope\""},
      {"relative mount path",
       plain + " volume_mounts { volume_name: \"cache\" mount_path: \"data\" }",
       "job j1: volume mount path must be absolute: \"data\""},
      {"empty mount path", plain + " volume_mounts { volume_name: \"cache\" }",
       "job j1: volume mount path must be absolute: \"\""},
      {"mount on the output file",
       plain + " volume_mounts { volume_name: \"cache\" mount_path: \"/tollmarsh/output\" }",
       "job j1: volume mount path \"/tollmarsh/output\" conflicts with TOLLMARSH_OUTPUT bind "
       "mount"},
      {"mount on the output file, uncleaned",
       plain + " volume_mounts { volume_name: \"cache\" mount_path: \"//tollmarsh//output/\" }",
       "job j1: volume mount path \"/tollmarsh/output\" conflicts with TOLLMARSH_OUTPUT bind "
       "mount"},
      {"relative working directory", plain + " working_directory: \"w\"",
       "job j1: working directory must be absolute: \"w\""},
      {"sub path turned into a link after preparation",
       plain + " volume_mounts { volume_name: \"data\" sub_path: \"a/b\" mount_path: \"/d\" }",
       "job j1: subPath contains symlink at \"<dir>/data/a\"",
       [](Rig& rig) {
         // The sub path was a real directory when it was prepared. With "a" now a link to /etc, a
         // bind of data/a/b would mount a host directory, so the path has to be checked again when
         // the step starts.
         fs::remove_all(rig.JobDir() + "/data/a");
         fs::create_directory_symlink("/etc", rig.JobDir() + "/data/a");
       }},
      {"output file turned into a link", plain,
       "job j1: output file <dir>/tollmarsh/output is a symlink",
       [](Rig& rig) {
         // A bind mount follows a link in its source. Through this one the container would get the
         // file beside the job's directory to write to, so the check at the end reads that file
         // and expects it unchanged.
         fs::remove(rig.JobDir() + "/tollmarsh/output");
         fs::create_symlink(rig.workdir.str() + "/host-secret", rig.JobDir() + "/tollmarsh/output");
       }},
      {"create refused", plain,
       "failed to create container varn-job-j1-step-1: Error response from daemon: create refused",
       [](Rig& rig) { rig.engine.FailCall("POST", "/containers/create", 500, "create refused"); },
       true},
      {"start refused", plain,
       "failed to start container varn-job-j1-step-1: Error response from daemon: start refused",
       [](Rig& rig) {
         rig.engine.FailCall("POST", "/containers/{id}/start", 500, "start refused");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.workdir.Write("host-secret", "do not touch");
    StepCase sc{.name = c.name, .step = c.step};
    // The copy is declared before the executor and so is destroyed after it. That matters because
    // PrepareJob is given this copy and reads it in place.
    auto assignment = Assignment(JobWithStep(sc));
    auto exec = rig.MakeExecutor();
    ASSERT_TRUE(exec->PrepareJob(core::Context::Background(), assignment, Interpreter(false)));
    if (c.after_prepare) c.after_prepare(rig);

    job::StepResult r =
        exec->RunStep(core::Context::Background(), assignment.definition().steps(1), 1);
    std::string want = ReplaceAll(c.error, "<dir>", rig.JobDir());
    EXPECT_EQ(r.result, Result::RESULT_ERRORED);
    EXPECT_FALSE(r.tolerated);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Message(), want);

    // The lines are read as soon as RunStep returns, so the upload of the message must be finished
    // by then and not merely queued.
    auto lines = rig.store.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].stream, "stderr");
    EXPECT_EQ(lines[0].log, want);
    EXPECT_EQ(rig.engine.Requests("POST", "/containers/create").size(),
              c.create_attempted ? 2u : 1u);
    // After a refused start the container exists on the engine, so the step has to remove it
    // itself. For the other rows nothing was created.
    EXPECT_FALSE(rig.engine.FindContainer("varn-job-j1-step-1"));
    EXPECT_EQ(rig.workdir.Read("host-secret"), "do not touch");
  }
}

// Preparation accepts such steps; the refusal comes when the step is run. A command step is named
// by its message type, and a step with nothing set gives "<nil>".
TEST(ExecutorStepTest, StepsOfNoContainerKindNeverReachTheEngine) {
  Rig rig;
  auto exec = rig.MakeExecutor();
  auto assignment = Assignment(R"pb(job { id: "j1" }
                                    definition {
                                      steps { command { command: "true" } }
                                      steps {}
                                    })pb");
  ASSERT_TRUE(exec->PrepareJob(core::Context::Background(), assignment, Interpreter(true)));
  // Preparation has already made calls for the network, so the steps are measured against this
  // count and not against zero.
  size_t before = rig.Calls().size();
  job::StepResult cmd =
      exec->RunStep(core::Context::Background(), assignment.definition().steps(0), 0);
  job::StepResult unknown =
      exec->RunStep(core::Context::Background(), assignment.definition().steps(1), 1);
  EXPECT_EQ(cmd.result, Result::RESULT_ERRORED);
  EXPECT_EQ(cmd.error->Message(),
            "docker executor cannot run command step: api.varn.VarnJobStepCommand");
  EXPECT_EQ(unknown.result, Result::RESULT_ERRORED);
  EXPECT_EQ(unknown.error->Message(), "unknown step type: <nil>");
  EXPECT_EQ(rig.Calls().size(), before);
}

// The exit code alone does not decide a result; the interpreter and the step's position do. With
// the workflow interpreter, exit 3 of step 2 means skipped, exit 2 of step 1 is a tolerated
// failure and exit 1 of step 0 is an error. An error from the engine's wait is an errored step in
// a standard job as well.
TEST(ExecutorStepTest, ResultsFollowTheInterpreterAndOutputIsDemultiplexed) {
  struct Case {
    std::string name;
    bool workflow;
    int32_t step_index;
    ContainerScript script;
    Result result;
    bool tolerated = false;
    std::string error = "";
  };
  const Case cases[] = {
      {"standard success", false, 0, {.exit_code = 0}, Result::RESULT_SUCCESS},
      {"standard failure", false, 0, {.exit_code = 1}, Result::RESULT_FAILURE},
      {"workflow exit 3 at a later step", true, 2, {.exit_code = 3}, Result::RESULT_SKIPPED},
      {"workflow exit 2 at a later step", true, 1, {.exit_code = 2}, Result::RESULT_FAILURE, true},
      {"workflow failure of step 0", true, 0, {.exit_code = 1}, Result::RESULT_ERRORED},
      {"engine wait error",
       false,
       0,
       {.wait_error = "boom"},
       Result::RESULT_ERRORED,
       false,
       "container error: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ContainerScript script = c.script;
    // Lines are put together per stream. "hello" is complete at once and "wor" is held back;
    // "oops" comes from the other stream and goes out; "ld" with its newline then completes
    // "world". The expected order is hello, oops, world.
    script.frames = {{1, "hello\nwor"}, {2, "oops\n"}, {1, "ld\n"}};
    rig.engine.SetContainer(kStepImage, script);
    std::string steps;
    // Makes step_index + 1 steps so that the index exists in the job. The earlier ones are not
    // run: the executor takes the index as given and does not ask for the steps before it.
    for (int i = 0; i <= c.step_index; ++i)
      steps += "steps { container { image: \"alpine:3.20\" } } ";
    auto assignment = Assignment(
        "job { id: \"j1\" } definition { security_context { fs_group: 5 } " + steps + "}");
    auto exec = rig.MakeExecutor();
    ASSERT_TRUE(exec->PrepareJob(core::Context::Background(), assignment, Interpreter(c.workflow)));
    job::StepResult r = exec->RunStep(core::Context::Background(),
                                      assignment.definition().steps(c.step_index), c.step_index);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.tolerated, c.tolerated);
    EXPECT_EQ(r.error ? r.error->Message() : "", c.error);

    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& l : rig.store.Lines()) lines.emplace_back(l.stream, l.log);
    EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                         {"stdout", "hello"}, {"stderr", "oops"}, {"stdout", "world"}}));
    // Each upload has to carry the index of the step that ran, or the log would appear under
    // another step.
    for (const auto& s : rig.uploader->Starts()) EXPECT_EQ(s.step_index, c.step_index);
    EXPECT_FALSE(rig.engine.FindContainer(StepContainerName("j1", c.step_index)));
  }
}

// Runs the one step of a workflow job "j1" whose container plays `script`.
job::StepResult RunOneStep(Rig& rig, const ContainerScript& script) {
  // The script applies to each later container of this image. The job has no fs_group, so no other
  // container runs and the script plays once.
  rig.engine.SetContainer(kStepImage, script);
  auto assignment =
      Assignment(R"pb(job { id: "j1" }
                      definition { steps { container { image: "alpine:3.20" } } })pb");
  // The executor goes out of scope on return without a clean-up, so the log must be complete when
  // RunStep returns. The job's network stays on the rig's engine, which the callers do not look
  // at.
  auto exec = rig.MakeExecutor();
  auto prepared = exec->PrepareJob(core::Context::Background(), assignment, Interpreter(true));
  EXPECT_TRUE(prepared) << prepared.error().Message();
  return exec->RunStep(core::Context::Background(), assignment.definition().steps(0), 0);
}

// Jobs in turn on executors given the run's kept step log worker: the first
// job's preparation starts it, and no job's clean-up ends it.
TEST(ExecutorStepTest, JobsInTurnUploadOnTheKeptWorker) {
  Rig rig;
  // The keeper is shared by both executors and held by the test, so the worker can outlive either
  // of them.
  auto kept = std::make_shared<output::UploadWorkerKeeper>(core::RealClock());
  for (const std::string id : {"j1", "j2"}) {
    SCOPED_TRACE(id);
    rig.engine.SetContainer(kStepImage, {.frames = {{1, "from " + id + "\n"}}, .exit_code = 0});
    auto assignment = Assignment(
        "job { id: \"" + id + "\" } definition { steps { container { image: \"alpine:3.20\" } } }");
    // Built directly because MakeExecutor has no parameter for the keeper. Each turn destroys its
    // executor at the end of the loop body, and the next job begins with a new one.
    Executor exec(core::RealClock(), rig.client, rig.uploader, rig.workdir.str(), rig.settings,
                  nullptr, std::nullopt, kept);
    auto prepared = exec.PrepareJob(core::Context::Background(), assignment, Interpreter(true));
    ASSERT_TRUE(prepared) << prepared.error().Message();
    job::StepResult r =
        exec.RunStep(core::Context::Background(), assignment.definition().steps(0), 0);
    EXPECT_EQ(r.result, Result::RESULT_SUCCESS);
    ASSERT_TRUE(exec.CleanupJob(core::Context::Background()));
    // Running still: it needs no thread to be had again.
    core::FailThreadStartsForTest no_threads;
    // With thread starts failing, a worker that had ended could not be started again and Get would
    // return an error. Success therefore shows that the clean-up left it running.
    auto worker = kept->Get();
    EXPECT_TRUE(worker) << worker.error().Message();
  }
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& l : rig.store.Lines()) lines.emplace_back(l.stream, l.log);
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{{"stdout", "from j1"},
                                                                     {"stdout", "from j2"}}));
}

// A log with a hole in it must not look complete. The step keeps the result of its exit code, the
// log gets a last line with the reason, and the final confirmation is withheld.
TEST(ExecutorStepTest, BrokenLogStreamIsNotConfirmedAsACompleteLog) {
  const std::string broke = "The step's output stream broke, later output is missing: ";
  struct Case {
    std::string name;
    ContainerScript script;
    std::string error;  // the start of the reason in the step log; empty: the stream ended well
  };
  // All rows send the same two pieces first: a whole stdout line and a stderr line without its
  // newline. The partial line must be uploaded in each case, and ahead of the reason when there is
  // one.
  const Case cases[] = {
      {"engine error frame",
       {.frames = {{1, "partial\n"}, {2, "half a li"}, {3, "engine gave up\n"}}},
       "engine gave up"},
      {"unknown frame kind",
       {.frames = {{1, "partial\n"}, {2, "half a li"}, {7, "?"}}},
       "unrecognized stream kind 7 in log stream"},
      {"dropped engine connection",
       {.frames = {{1, "partial\n"}, {2, "half a li"}}, .drop_logs = true},
       ""},
      {"stream that ends well", {.frames = {{1, "partial\n"}, {2, "half a li"}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    Rig rig;
    job::StepResult r = RunOneStep(rig, c.script);
    EXPECT_EQ(r.result, Result::RESULT_SUCCESS);  // the exit code stands
    EXPECT_FALSE(r.error);

    // Taken from the script and not from `error`, as the dropped connection also has an empty
    // `error`: its wording depends on the transport. For that row the test merely demands that
    // some reason follows the fixed text.
    const bool broken = c.script.frames.size() == 3 || c.script.drop_logs;
    EXPECT_EQ(logs.Count("Log streaming error for container varn-job-j1-step-0"), broken ? 1 : 0);
    std::vector<testsupport::LogLine> lines = rig.store.Lines();
    // Two lines from the container, and a third with the reason when the stream broke.
    ASSERT_EQ(lines.size(), broken ? 3u : 2u);
    EXPECT_EQ(lines[0].stream + ":" + lines[0].log, "stdout:partial");
    EXPECT_EQ(lines[1].stream + ":" + lines[1].log, "stderr:half a li");
    using Call = testsupport::FakeLogUploadClient::CompleteCall;
    std::vector<Call> completions = rig.uploader->Completions();
    if (!broken) {
      // The true in last place marks the final confirmation. A stream that ended well gets one
      // after the ordinary confirmation; a broken one stops at the first.
      EXPECT_EQ(completions, (std::vector<Call>{{0, 1, false}, {0, 1, true}}));
      continue;
    }
    EXPECT_EQ(lines[2].stream, "stderr");
    EXPECT_TRUE(lines[2].log.starts_with(broke + c.error)) << lines[2].log;
    EXPECT_GT(lines[2].log.size(), broke.size()) << "the reason is missing";
    EXPECT_EQ(completions, (std::vector<Call>{{0, 1, false}})) << "no final confirmation";
  }
}

// Engines do not all deliver the follow stream whole: one closes it before
// the last partial line or lines still buffered at the exit, another keeps
// it open after the exit. The read after the exit gives what it left out,
// each byte once and in order, and the step ends all the same.
TEST(ExecutorStepTest, WhatTheFollowStreamLeftOutIsReadAfterTheExit) {
  struct Case {
    std::string name;
    ContainerScript script;
    std::vector<std::pair<std::string, std::string>> lines;
  };
  // `follow_drops_tail` counts bytes of output from the end. 21 is the length of "no newline at
  // the end", so exactly that line is missing. In the second row the output has 7 bytes and 5 are
  // dropped: "a" and its newline arrive, while "b" and the whole last frame have to come from the
  // second read.
  const Case cases[] = {
      {"the partial last line left out",
       {.frames = {{1, "line\n"}, {1, "no newline at the end"}}, .follow_drops_tail = 21},
       {{"stdout", "line"}, {"stdout", "no newline at the end"}}},
      {"buffered lines of both streams left out",
       {.frames = {{1, "a\n"}, {2, "b\n"}, {1, "c\nd"}}, .follow_drops_tail = 5},
       {{"stdout", "a"}, {"stderr", "b"}, {"stdout", "c"}, {"stdout", "d"}}},
      {"a stream that never closes",
       {.frames = {{1, "x\n"}, {2, "y"}}, .follow_never_closes = true},
       {{"stdout", "x"}, {"stderr", "y"}}},
      {"a stream that never closes and gave nothing",
       {.frames = {{1, "x\n"}}, .follow_drops_tail = 2, .follow_never_closes = true},
       {{"stdout", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    Rig rig;
    job::StepResult r = RunOneStep(rig, c.script);
    EXPECT_EQ(r.result, Result::RESULT_SUCCESS);
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& l : rig.store.Lines()) lines.emplace_back(l.stream, l.log);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(logs.Count("Log streaming error"), 0) << logs.Text();
    using Call = testsupport::FakeLogUploadClient::CompleteCall;
    // What the second read filled in counts as complete, so the final confirmation is given here,
    // and no streaming error is logged.
    EXPECT_EQ(rig.uploader->Completions(), (std::vector<Call>{{0, 1, false}, {0, 1, true}}));
    std::vector<std::string> follows;
    for (const auto& req : rig.engine.Requests("GET", "/containers/{id}/logs")) {
      follows.push_back(req.query.contains("follow") ? req.query.at("follow") : "");
    }
    // Exactly two log reads, the first following and the second not. A second read that followed
    // could hang again on an engine that keeps its stream open.
    EXPECT_THAT(follows, ::testing::ElementsAre("1", ::testing::Not("1")));
  }
}

// The container hangs, so the step can end only through its context. It is then marked as
// interrupted and carries no error, and the result tells a cancel from a deadline.
TEST(ExecutorStepTest, CancelOrDeadlineEndsARunningStepAndRemovesItsContainer) {
  struct Case {
    std::string name;
    bool attach_refused;  // the step then sits in the wait, not in the log stream
    bool deadline;
    Result result;
  };
  const Case cases[] = {
      {"cancel during the log stream", false, false, Result::RESULT_ABORTED},
      {"cancel during the wait", true, false, Result::RESULT_ABORTED},
      {"deadline", false, true, Result::RESULT_TIMED_OUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.engine.SetContainer(kStepImage, {.hang = true});
    // A refused log request does not end the step: it goes on to wait for the exit, which is the
    // state this case wants to cancel.
    if (c.attach_refused) rig.engine.FailCall("GET", "/containers/{id}/logs", 500, "no logs");
    auto assignment =
        Assignment(R"pb(job { id: "j1" }
                        definition { steps { container { image: "alpine:3.20" } } })pb");
    auto exec = rig.MakeExecutor();
    ASSERT_TRUE(exec->PrepareJob(core::Context::Background(), assignment, Interpreter(true)));

    // The deadline runs on a clock of the test's, so that it falls while
    // the step is in its log stream however slowly the machine gets there.
    testsupport::FakeClock clock;
    // A deadline reached by advancing the clock and a cancel give the same type of context, so the
    // rest of the test is common to both. The clock is declared first because the context must not
    // outlive it.
    core::CancelableContext job = c.deadline
                                      ? core::WithTimeout(core::Context::Background(clock), 300ms)
                                      : core::WithCancel(core::Context::Background());
    job::StepResult r;
    // RunStep blocks until the container ends, so it needs a thread of its own. `r` is written
    // there and read here only after the join.
    std::thread step([&] { r = exec->RunStep(job.ctx, assignment.definition().steps(0), 0); });
    // Interrupting before this point could end the step before its container is running, and the
    // test would then cover a different path.
    EXPECT_TRUE(c.attach_refused ? rig.WaitForCall("POST", "/containers/{id}/wait")
                                 : rig.WaitForCall("GET", "/containers/{id}/logs"));
    if (c.deadline) {
      clock.Advance(300ms);
    } else {
      job.cancel();
    }
    step.join();
    EXPECT_EQ(r.result, c.result);
    EXPECT_TRUE(r.interrupted);
    EXPECT_FALSE(r.error);
    // The removal has to succeed although the job's context has ended, so it cannot be made under
    // that context.
    EXPECT_FALSE(rig.engine.FindContainer("varn-job-j1-step-0"));
    job.cancel();
  }
}

// A container the engine saw end is a finished step, though the job's
// context ends while its log still goes up; what the step owes after its
// container ran (the log's rest, the container's removal) runs under the
// job's grace, whose end ends it.
TEST(ExecutorStepTest, AnExitedContainerIsAFinishedStepTheGraceBoundsItsAfterWork) {
  using Call = testsupport::FakeLogUploadClient::CompleteCall;
  struct Case {
    std::string name;
    bool hang;       // else the container exits at once
    bool end_grace;  // the grace ends with the job
    Result result;
    // Tells whether the step was cut short. A container whose exit the engine reported is not
    // interrupted, even if the job's context ended before RunStep returned.
    bool interrupted;
    bool container_left;
    std::vector<Call> confirmations;
  };
  // In the second row the grace ends with the upload still pending: the result stays a success,
  // yet nothing is confirmed. In the third the container was still running, so the step is
  // aborted, and with the grace gone too its container is left for the clean-up.
  const Case cases[] = {
      {"exited, the job ends while its log goes up",
       false,
       false,
       Result::RESULT_SUCCESS,
       false,
       false,
       {{0, 1, false}, {0, 1, true}}},
      {"exited, the grace ends while its log goes up",
       false,
       true,
       Result::RESULT_SUCCESS,
       false,
       false,
       {}},
      {"running when the job and the grace end",
       true,
       true,
       Result::RESULT_ABORTED,
       true,
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.engine.SetContainer(kStepImage, {.frames = {{1, "done\n"}}, .hang = c.hang});
    std::shared_ptr<testsupport::Gate> held;
    // The gate stops the next upload inside the object store. The step's thread is thereby held
    // after the container's exit and before the log is confirmed, until the test lets go. A
    // hanging container needs no gate.
    if (!c.hang) held = rig.store.HoldNext();
    auto assignment =
        Assignment(R"pb(job { id: "j1" }
                        definition { steps { container { image: "alpine:3.20" } } })pb");
    auto grace = core::WithCancel(core::Context::Background());
    auto exec = rig.MakeExecutor(nullptr, grace.ctx);
    ASSERT_TRUE(exec->PrepareJob(core::Context::Background(), assignment, Interpreter(true)));
    auto job = core::WithCancel(core::Context::Background());
    job::StepResult r;
    std::thread step([&] { r = exec->RunStep(job.ctx, assignment.definition().steps(0), 0); });
    if (c.hang) {
      EXPECT_TRUE(rig.WaitForCall("GET", "/containers/{id}/logs"));
    } else {
      EXPECT_TRUE(held->WaitForWaiting(1));
    }
    // The grace first: the removal must not slip in between.
    if (c.end_grace) grace.cancel();
    job.cancel();
    // With the grace still alive the upload is let through and the step can finish its log. With
    // the grace ended it stays blocked, so the join below returns only if the end of the grace
    // really stops the upload.
    if (held && !c.end_grace) held->Release();
    step.join();
    // Frees the store's request in the case where it was still held, so that nothing waits on it
    // when the rig is torn down.
    if (held) held->Release();
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.interrupted, c.interrupted);
    EXPECT_EQ(rig.uploader->Completions(), c.confirmations);
    EXPECT_EQ(rig.engine.FindContainer("varn-job-j1-step-0").has_value(), c.container_left);
  }
}

TEST(ExecutorCleanupTest, RemovesTheJobsContainersAndNotAnotherJobs) {
  Rig rig;
  auto exec = rig.MakeExecutor();
  ASSERT_TRUE(
      exec->PrepareJob(core::Context::Background(), Assignment(kStandardJob), Interpreter(false)));
  rig.workdir.Write("j1/data/a/b/file", "x");
  std::string key = JobIdLabelKey();
  // These containers are put on the engine without the executor's knowledge, so it has to find
  // them by the job label. One carries a step label as well, which must make no difference.
  rig.engine.AddContainer("mine-running", kStepImage, {{key, "j1"}}, "running");
  rig.engine.AddContainer("mine-exited", kStepImage, {{key, "j1"}, {StepLabelKey(), "3"}},
                          "exited");
  rig.engine.AddContainer("other", kStepImage, {{key, "j2"}}, "running");
  rig.engine.AddContainer("unlabelled", kStepImage, {}, "exited");

  ASSERT_TRUE(exec->CleanupJob(core::Context::Background()));
  std::set<std::string> left;
  for (const auto& ct : rig.engine.Containers()) left.insert(ct.name);
  EXPECT_EQ(left, (std::set<std::string>{"other", "unlabelled"}));
  EXPECT_TRUE(rig.engine.Networks().empty());
  EXPECT_TRUE(rig.engine.Volumes().empty());
  EXPECT_FALSE(fs::exists(rig.JobDir()));

  auto list = rig.engine.Requests("GET", "/containers/json");
  ASSERT_EQ(list.size(), 1u);
  // Without "all" the engine lists running containers alone, and "mine-exited" would be left
  // behind.
  EXPECT_EQ(list[0].query["all"], "1");
  // The engine does the selection, so the other job's containers and those without a label are not
  // even returned. The filter holds the key and the value: the key alone would match the
  // containers of every job.
  EXPECT_EQ(Json::parse(list[0].query["filters"]), (Json{{"label", {{key + "=j1", true}}}}));
  auto cleaner = rig.CreateBody("varn-job-j1-cleanup-workdir");
  ASSERT_TRUE(cleaner);
  // The container deletes the contents and not the mount point, which it cannot remove from
  // inside. It gets no network, and it sees nothing of the host but the job's directory.
  EXPECT_EQ(
      *cleaner,
      (Json{{"Image", kFixerImage},
            {"Labels", {{StepLabelKey(), "cleanup-workdir"}, {key, "j1"}}},
            {"Entrypoint", {"/bin/sh"}},
            {"Cmd", {"-c", "find /workspace-to-delete -mindepth 1 -delete"}},
            {"HostConfig",
             {{"Mounts",
               {{{"Type", "bind"}, {"Source", rig.JobDir()}, {"Target", "/workspace-to-delete"}}}},
              {"NetworkMode", "none"},
              {"Privileged", false}}}}));
}

// The clean-up goes through all kinds of objects and gathers the errors. Its single error lists
// them in brackets, each with the object it concerns, and the volume and the directory are gone
// all the same.
TEST(ExecutorCleanupTest, OneRefusedRemovalDoesNotStopTheOthers) {
  Rig rig;
  auto exec = rig.MakeExecutor();
  ASSERT_TRUE(
      exec->PrepareJob(core::Context::Background(), Assignment(kStandardJob), Interpreter(false)));
  // Set after preparation, for the network has to exist before its removal can be refused.
  rig.engine.FailCall("DELETE", "/networks/{id}", 403,
                      "error while removing network: network varn-job-net-j1 has active endpoints");
  auto s = exec->CleanupJob(core::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "cleanup errors: [remove network varn-job-net-j1: Error response from daemon: error "
            "while removing network: network varn-job-net-j1 has active endpoints]");
  EXPECT_TRUE(rig.engine.Volumes().empty());
  EXPECT_FALSE(fs::exists(rig.JobDir()));
}

TEST(ExecutorCleanupTest, CancelledJobIsCleanedUpInFull) {
  Rig rig;
  rig.engine.SetContainer(kStepImage, {.hang = true});
  auto assignment = Assignment(kStandardJob);
  auto exec = rig.MakeExecutor();
  core::CancelableContext job = core::WithCancel(core::Context::Background());
  ASSERT_TRUE(exec->PrepareJob(job.ctx, assignment, Interpreter(false)));
  job::StepResult r;
  // The step hangs in its log stream on a thread of its own, so that the cancel reaches a job that
  // is in full swing, with its network, volume and directory all made.
  std::thread step([&] { r = exec->RunStep(job.ctx, assignment.definition().steps(0), 0); });
  EXPECT_TRUE(rig.WaitForCall("GET", "/containers/{id}/logs"));
  job.cancel();
  step.join();
  EXPECT_EQ(r.result, Result::RESULT_ABORTED);

  // The job handler's clean-up context, which the job's cancel does not end.
  ASSERT_TRUE(exec->CleanupJob(core::Context::Background()));
  EXPECT_TRUE(rig.engine.Containers().empty());
  EXPECT_TRUE(rig.engine.Networks().empty());
  EXPECT_TRUE(rig.engine.Volumes().empty());
  EXPECT_FALSE(fs::exists(rig.JobDir()));
  // A cancelled job's step gets no pre-run report.
  EXPECT_TRUE(rig.uploader->Starts().empty());
}

// Here the clean-up container cannot be had, since its image is neither on the engine nor to be
// pulled. The clean-up must still succeed by deleting the directory from the runner's own process.
TEST(ExecutorCleanupTest, WithoutTheFixerImageTheRunnerRemovesTheWorkdirItself) {
  Rig rig;
  auto engine_image = std::string(kFixerImage);
  // A workflow job without fs_group never pulls the fixer image.
  FakeDockerEngine& engine = rig.engine;
  // Changed before MakeExecutor, so the executor is built with the missing image. The job has no
  // fs_group and so gets through preparation without it.
  rig.settings.runtime.permission_fixer_image = "fixer:missing";
  auto exec = rig.MakeExecutor();
  ASSERT_TRUE(exec->PrepareJob(
      core::Context::Background(), Assignment(R"pb(
        job { id: "j1" }
        definition {
          volumes { name: "data" }
          steps {
            container {
              image: "alpine:3.20"
              volume_mounts { volume_name: "data" sub_path: "x/y" mount_path: "/d" }
            }
          }
        }
      )pb"),
      Interpreter(true)));
  EXPECT_FALSE(engine.HasImage("fixer:missing"));
  rig.workdir.Write("j1/data/x/y/result.txt", "made by a step");
  // A deletion on the host runs with the runner's own rights and sees its whole file system. It
  // has to remove this link and not follow it, or the file outside the job's directory would be
  // lost.
  fs::create_symlink(rig.workdir.str() + "/keep", rig.JobDir() + "/data/link");
  rig.workdir.Write("keep", "outside the job");

  ASSERT_TRUE(exec->CleanupJob(core::Context::Background()));
  EXPECT_FALSE(fs::exists(rig.JobDir()));
  EXPECT_EQ(rig.workdir.Read("keep"), "outside the job");
  EXPECT_TRUE(rig.engine.Networks().empty());
}

// Sets or clears the immutable attribute of a file, which even root cannot
// delete while it is set; false where the file system or the process lacks it.
bool SetImmutable(const std::string& path, bool on) {
  // The attributes are read and set through any open descriptor, so read access is enough. Setting
  // this one also needs a privilege that not every process has.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current attributes are fetched first so that the others keep their values when a single
  // bit is changed.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // Nothing is written if the read failed, since `flags` would then hold no more than the new bit
  // and would wipe the rest.
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST(ExecutorCleanupTest, AFailedCleanupContainerLeavesTheRemovalToTheHost) {
  struct Case {
    std::string name;
    ContainerScript script;  // of the clean-up container
    bool start_refused = false;
    bool undeletable = false;  // a file on the host that cannot be removed either
    std::string error = "";    // the clean-up's error; empty: none
    // Stands last, so the rows that do not need it can leave it out. The row that does has to
    // spell out the defaults before it.
    bool create_refused = false;
  };
  // The first four rows stop the container at different points: at its exit, in the wait, at the
  // start and at the create. In each the host removal alone must do the work, and the clean-up
  // reports no error. The last row blocks that removal too, and its error then names both
  // failures.
  const Case cases[] = {
      {"exits non-zero", {.exit_code = 1}},
      {"engine error in the wait", {.wait_error = "killed by the OOM killer"}},
      {"start refused", {}, true},
      {"create refused by the engine (a full disk)", {}, false, false, "", true},
      {"the host removal fails too",
       {.exit_code = 1},
       false,
       true,
       "workdir cleanup container exited with code 1; removing it on the host failed too: "
       "unlinkat {dir}/data/a/b/result.txt: operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    Rig rig;
    auto exec = rig.MakeExecutor();
    ASSERT_TRUE(exec->PrepareJob(core::Context::Background(), Assignment(kStandardJob),
                                 Interpreter(false)));
    rig.workdir.Write("j1/data/a/b/result.txt", "made by a step");
    rig.workdir.Write("keep", "outside the job");
    fs::create_symlink(rig.workdir.str() + "/keep", rig.JobDir() + "/data/link");
    std::string stuck = rig.JobDir() + "/data/a/b/result.txt";
    // A skip leaves the whole test, not just this turn of the loop. The one case that needs the
    // attribute is the last, so the others have run by then.
    if (c.undeletable && !SetImmutable(stuck, true)) {
      GTEST_SKIP() << "the immutable file attribute is not available here";
    }
    // Runs when the loop body is left, by a failed assertion too. It is declared after the rig and
    // so runs before the rig's temporary directory is deleted, which would fail on an immutable
    // file.
    const core::Cleanup unstick([&] {
      if (c.undeletable) SetImmutable(stuck, false);
    });
    // With `act` on, the wrapper would empty the directory as soon as the start is called, and
    // nothing would be left to show that the host removal works.
    rig.client->act = false;
    // Preparation ran its permission fixer from this same image. The script is therefore set
    // afterwards, or a non-zero exit would fail the preparation instead of the clean-up.
    rig.engine.SetContainer(kFixerImage, c.script);
    if (c.start_refused) rig.engine.FailCall("POST", "/containers/{id}/start", 500, "no start");
    if (c.create_refused) {
      rig.engine.FailCall("POST", "/containers/create", 500, "no space left on device");
    }

    auto s = exec->CleanupJob(core::Context::Background());
    EXPECT_EQ(rig.workdir.Read("keep"), "outside the job");
    // The failed container must not stay behind either: after a refused start, for instance, it
    // exists and still has to be removed.
    EXPECT_FALSE(rig.engine.FindContainer("varn-job-j1-cleanup-workdir"));
    // The fallback is logged once in each case, whether or not it then succeeds, so an operator
    // can tell that the container did not do the work.
    EXPECT_EQ(logs.Count("removing job workdir " + rig.JobDir() + " on the host"), 1);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
      EXPECT_FALSE(fs::exists(rig.JobDir()));
      continue;
    }
    ASSERT_FALSE(s);
    std::string want = ReplaceAll(c.error, "{dir}", rig.JobDir());
    EXPECT_EQ(s.error().Message(),
              "cleanup errors: [remove job workdir " + rig.JobDir() + ": " + want + "]");
    EXPECT_TRUE(fs::exists(stuck));
  }
}

// A refused create does not prove that nothing was made, so the clean-up still looks for
// containers, networks and volumes of the job. It finds none and sends no removal, and with no job
// directory made it needs no clean-up container.
TEST(ExecutorCleanupTest, JobThatFailedAtTheNetworkOnlyLooksUpItsObjects) {
  Rig rig;
  rig.engine.FailCall("POST", "/networks/create", 500, "no networks today");
  auto exec = rig.MakeExecutor();
  auto s =
      exec->PrepareJob(core::Context::Background(), Assignment(kStandardJob), Interpreter(false));
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().Message(),
      "failed to create network varn-job-net-j1: Error response from daemon: no networks today");
  size_t before = rig.Calls().size();
  ASSERT_TRUE(exec->CleanupJob(core::Context::Background()));
  auto calls = rig.Calls();
  // The calls since `before` are those of the clean-up alone; the failed network create lies ahead
  // of them.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()),
            (std::vector<std::string>{"GET /containers/json", "GET /networks", "GET /volumes"}));
}

// Ids and volume names both hold "-": job x-1's volume a-b and job x-1-a's
// volume b share the engine name. A job never takes over a volume that is
// there already, whoever made it, and its clean-up leaves it.
TEST(ExecutorPrepareTest, AVolumeOfTheJobsNameThatIsThereAlreadyIsNeverUsed) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> labels;  // of the volume that is there
    // Made by another runner between the runner's look-up and its create.
    bool made_in_between;
    std::string whose;
  };
  const Case cases[] = {
      {"another job's", {{JobIdLabelKey(), "x-1"}}, false, "belongs to job \"x-1\""},
      {"no job's", {}, false, "belongs to no job"},
      {"another job's, made in between",
       {{JobIdLabelKey(), "x-1"}},
       true,
       "belongs to job \"x-1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto client = EngineClient::Create(rig.engine.Host(), httpclient::DefaultTransport());
    ASSERT_TRUE(client);
    // Made through a client of the test's own, but on the same engine, so this create counts among
    // the recorded requests.
    ASSERT_TRUE((*client)->VolumeCreate(
        core::Context::Background(),
        VolumeCreateOptions{.name = "varn-job-vol-x-1-a-b", .labels = c.labels}));
    if (c.made_in_between) {
      // The look-up is answered with "not found" although the volume is there, so the executor
      // goes on to create it. An engine answers a create for an existing name with the existing
      // volume and no error, so the labels that come back are what shows that it is not the job's
      // own.
      rig.engine.server().Reply(
          "GET", "/{version}/volumes/{name}",
          testsupport::HttpReply{.status = 404, .body = R"({"message":"no such volume"})"});
    }
    auto exec = rig.MakeExecutor();
    core::Status s = exec->PrepareJob(core::Context::Background(), Assignment(R"pb(
                                        job { id: "x-1-a" }
                                        definition {
                                          volumes { name: "b" }
                                          steps {
                                            container {
                                              image: "alpine:3.20"
                                              volume_mounts { volume_name: "b" mount_path: "/b" }
                                            }
                                          }
                                        }
                                      )pb"),
                                      Interpreter(true));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "job x-1-a: engine volume varn-job-vol-x-1-a-b for volume \"b\" exists already and " +
                  c.whose + "; a job uses only volumes it made");
    // One of the creates is the test's. A second shows that the executor was led past its look-up;
    // in the other cases the look-up alone stops it.
    EXPECT_EQ(rig.engine.Requests("POST", "/volumes/create").size(), c.made_in_between ? 2u : 1u);

    ASSERT_TRUE(exec->CleanupJob(core::Context::Background()));
    auto volumes = rig.engine.Volumes();
    // The volume must outlive the clean-up with its labels untouched. Deleting it would destroy
    // the data of the job that made it.
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].name, "varn-job-vol-x-1-a-b");
    EXPECT_EQ(volumes[0].labels, c.labels);
    EXPECT_TRUE(rig.engine.Requests("DELETE", "/volumes/{name}").empty());
    EXPECT_TRUE(rig.engine.Networks().empty());
  }
}

// A clean-up that cannot reach the engine (gone, or its context ended with
// the runner's stop) removes the job's directory on the host and keeps the
// record of what is left on the engine, beside the next job's; the next
// job's start removes it while the engine answers.
TEST(ExecutorCleanupTest, WhatTheEngineCouldNotRemoveIsRemovedAtTheNextJobsStart) {
  struct Case {
    std::string name;
    // Two ways for the same outcome: the calls are refused at the socket, or they fail because
    // their context has already ended. In both the engine keeps its objects.
    bool engine_gone;  // else the clean-up's own context has ended
  };
  const Case cases[] = {{"engine gone", true}, {"clean-up context ended", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto recorder = std::make_shared<job::JobRecorder>(rig.workdir.str());
    auto exec = rig.MakeExecutor(recorder);
    ASSERT_TRUE(exec->PrepareJob(core::Context::Background(), Assignment(kStandardJob),
                                 Interpreter(false)));
    // A step container whose removal at the step's end failed.
    rig.engine.AddContainer("varn-job-j1-step-0", kStepImage, {{JobIdLabelKey(), "j1"}}, "running");
    rig.workdir.Write("j1/data/a/b/file", "x");

    // Made for both cases but cancelled in one. With the engine gone the context stays alive, so
    // the failure comes from the connection alone.
    core::CancelableContext ended = core::WithCancel(core::Context::Background());
    if (c.engine_gone) {
      rig.EngineGone(true);
    } else {
      ended.cancel();
    }
    // The failure has to be reported although the directory is gone, since objects of the job
    // remain. The counts below are read from the engine itself, so they also work while the client
    // is dead.
    ASSERT_FALSE(exec->CleanupJob(ended.ctx));
    EXPECT_FALSE(fs::exists(rig.JobDir()));
    EXPECT_EQ(rig.engine.Containers().size(), 1u);
    EXPECT_EQ(rig.engine.Networks().size(), 1u);
    EXPECT_EQ(rig.engine.Volumes().size(), 1u);
    auto left = job::ReadLeftoverJobs(rig.workdir.str());
    ASSERT_TRUE(left) << left.error().Message();
    // The entry holds the job id and the mode, which is enough: the objects themselves are found
    // again by the job's label.
    EXPECT_EQ(*left, (std::vector<job::JobRecord>{{.job_id = "j1", .mode = "container"}}));
    auto running = job::ReadJobRecord(rig.workdir.str());
    ASSERT_TRUE(running);
    // The job has moved from the record of the running job to the list of leftovers. Were it in
    // both, it would still be taken for a running one.
    EXPECT_FALSE(*running);

    rig.EngineGone(false);
    // A new recorder and a new executor share nothing with the first ones but the directory, as
    // after a restart. What they know of job j1 they must have read from the file.
    auto next_recorder = std::make_shared<job::JobRecorder>(rig.workdir.str());
    auto next = rig.MakeExecutor(next_recorder);
    ASSERT_TRUE(next->PrepareJob(core::Context::Background(), Assignment(R"pb(
                                   job { id: "j2" }
                                   definition { steps { container { image: "alpine:3.20" } } }
                                 )pb"),
                                 Interpreter(true)));
    // The leftovers are removed inside PrepareJob of the next job, before any clean-up of its own.
    // The one network that remains is the new job's.
    EXPECT_TRUE(rig.engine.Containers().empty());
    EXPECT_TRUE(rig.engine.Volumes().empty());
    ASSERT_EQ(rig.engine.Networks().size(), 1u);
    EXPECT_EQ(rig.engine.Networks()[0].name, "varn-job-net-j2");
    // The list is deleted once it has no entries, so its presence means that something is still to
    // be removed.
    EXPECT_FALSE(fs::exists(rig.workdir.path() / workdir::kLeftoverJobsFileName));
    ASSERT_TRUE(next->CleanupJob(core::Context::Background()));
    // Nothing but the job's record, which stays for the next job.
    EXPECT_EQ(std::distance(fs::directory_iterator(rig.workdir.path()), fs::directory_iterator()),
              1);
    auto none = job::ReadJobRecord(rig.workdir.str());
    // The record's file stays but reads as no job, so the next start finds nothing to clean up.
    ASSERT_TRUE(none && !*none);
  }
}

// The engine makes the volumes a step's image declares for its container,
// nameless and without the job's label: every container of the job (the
// permission fixer, the step, the clean-up's own and one the clean-up
// finds) is removed with its anonymous volumes, which the engine's v=1
// removes, never a named one. The job's engine volume goes by its own
// removal.
TEST(ExecutorCleanupTest, EveryContainerOfTheJobGoesWithItsAnonymousVolumes) {
  Rig rig;
  auto exec = rig.MakeExecutor();
  const auto& assignment = Assignment(kStandardJob);
  ASSERT_TRUE(exec->PrepareJob(core::Context::Background(), assignment, Interpreter(false)));
  ASSERT_EQ(exec->RunStep(core::Context::Background(), assignment.definition().steps(0), 0).result,
            Result::RESULT_SUCCESS);
  // Put on the engine under the name of a second step, to stand for a container that only the
  // clean-up finds.
  rig.engine.AddContainer("varn-job-j1-step-1", kStepImage, {{JobIdLabelKey(), "j1"}}, "exited");
  ASSERT_TRUE(exec->CleanupJob(core::Context::Background()));

  std::set<std::string> removed;
  for (const EngineRequest& r : rig.engine.Requests("DELETE", "/containers/{id}")) {
    removed.insert(r.path);
    EXPECT_EQ(r.query, (std::map<std::string, std::string>{{"force", "1"}, {"v", "1"}})) << r.path;
  }
  // The paths hold the ids, so the set counts different containers: the permission fixer, step 0,
  // the planted one and the clean-up's own.
  EXPECT_EQ(removed.size(), 4u) << testing::PrintToString(removed);
  EXPECT_TRUE(rig.engine.Containers().empty());
  auto volumes = rig.engine.Requests("DELETE", "/volumes/{name}");
  // Only "cache" is a volume of the engine. "data" is a directory on the host and goes with the
  // job's directory.
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].path, "/volumes/varn-job-vol-j1-cache");
}

// A mount below the job's directory (a host directory a step mounted into
// a workdir-backed volume) is detached before the clean-up container,
// which would see it and delete through it, empties the directory. The
// test runs on a thread of its own in a mount namespace of its own, which
// goes with the thread.
TEST(ExecutorCleanupTest, AMountBelowTheJobDirectoryIsDetachedBeforeTheCleanupContainer) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may mount";
  Rig rig;
  testsupport::TempDir outside;
  outside.Write("keep/file", "not the job's");
  auto exec = rig.MakeExecutor();
  ASSERT_TRUE(
      exec->PrepareJob(core::Context::Background(), Assignment(kStandardJob), Interpreter(false)));
  // The mount point lies inside the part of "data" that step 0 mounts, as a directory that a step
  // could have created.
  fs::create_directories(rig.JobDir() + "/data/a/b/srv");
  std::string skipped;
  // Unsharing the mount namespace affects the calling thread alone. The clean-up must run on this
  // same thread, since the mount made below is not visible from the others.
  std::thread own_namespace([&] {
    // The new namespace begins as a copy whose mounts may still be tied to the old one. Making
    // them all private keeps the bind mount below from spreading to the machine.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skipped = "no mount namespace of its own here";
      return;
    }
    const std::string srv = rig.JobDir() + "/data/a/b/srv";
    // From here on, deleting below `srv` deletes in `outside`. If the mount were not detached
    // first, the emptying of the job's directory would take keep/file with it.
    ASSERT_EQ(::mount(outside.str().c_str(), srv.c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_TRUE(exec->CleanupJob(core::Context::Background()));
    EXPECT_FALSE(fs::exists(rig.JobDir()));
  });
  own_namespace.join();
  // A skip inside the thread would only leave the lambda, so the reason is carried out and the
  // test is skipped here, after the join.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(outside.Read("keep/file"), "not the job's");
  // Shows that the clean-up took its usual way through the container after detaching the mount,
  // and not the removal on the host.
  EXPECT_TRUE(rig.CreateBody("varn-job-j1-cleanup-workdir"));
}

// A stop or cancel while the engine hangs at the job's network: the engine
// makes it once it resumes, and the runner never learnt its id.
TEST(ExecutorCleanupTest, ANetworkTheEngineMadeAfterTheRunnerGaveUpIsRemoved) {
  Rig rig;
  // The engine records the create request at once but makes the network later, so the test can
  // cancel between the two.
  rig.engine.MakeNetworksLate();
  auto exec = rig.MakeExecutor();
  core::CancelableContext job = core::WithCancel(core::Context::Background());
  core::Status prepared = core::Ok();
  // PrepareJob blocks on the late answer, so it runs on a thread. `prepared` starts as a success,
  // so the check after the join proves that the call really returned an error.
  std::thread prepare(
      [&] { prepared = exec->PrepareJob(job.ctx, Assignment(kStandardJob), Interpreter(false)); });
  EXPECT_TRUE(rig.WaitForCall("POST", "/networks/create"));
  job.cancel();
  prepare.join();
  EXPECT_FALSE(prepared);
  // The clean-up must not start before the network exists, or it would find nothing and the
  // network would appear afterwards.
  ASSERT_TRUE(testsupport::Eventually([&] { return !rig.engine.Networks().empty(); }));

  // Without an id from the create call, the clean-up can find the network only by looking it up on
  // the engine. That is why it lists the job's objects even when preparation failed.
  ASSERT_TRUE(exec->CleanupJob(core::Context::Background()));
  EXPECT_TRUE(rig.engine.Networks().empty());
}

}  // namespace
}  // namespace runner::docker
