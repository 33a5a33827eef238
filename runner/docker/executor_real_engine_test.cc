// The container executor against a real Docker Engine: a private dockerd
// started by the fixture, with the host's static busybox as its only image.
// Skipped, with the reason, where no dockerd can start.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "runner/docker/engine_client.h"
#include "runner/docker/executor.h"
#include "runner/docker/job_layout.h"
#include "testsupport/dockerd_fixture.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_log_upload_client.h"
#include "testsupport/object_store.h"
#include "testsupport/real_engine.h"
#include "testsupport/temp_dir.h"

namespace runner::docker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api::varn::Result;

// Runs the executor's whole cycle, PrepareJob, RunStep and CleanupJob, against the fixture's
// engine, while step logs go to a fake upload service whose contents the tests read back. A test
// calls ExpectNothingLeft last, since it probes the engine and the host for what CleanupJob should
// have removed.
class ExecutorRealEngineTest : public testsupport::RealEngineFixture {
 protected:
  void SetUp() override {
    RealEngineFixture::SetUp();
    // A skip or failure in the base SetUp returns only from that function, so this one has to stop
    // by itself before it uses an engine that is not there.
    if (NotSetUp()) return;
    uploader_ = std::make_shared<testsupport::FakeLogUploadClient>(store_.Url());
    ASSERT_TRUE(settings_.runtime.Validate());
    // The permission fixer and the work directory clean-up both run in this image, and the engine
    // holds no other. With a different default, CleanupJob would fall back to removing the
    // directory on the host and the container route would go untested.
    ASSERT_EQ(settings_.runtime.permission_fixer_image, testsupport::Dockerd::kBusyboxImage);
  }

  // A parse error is recorded but does not stop the test. The executor keeps a pointer to the
  // assignment it is given, so the caller must hold the returned message in a variable that lives
  // until CleanupJob.
  api::varn::VarnRunnerAssignedJob Assignment(const std::string& text) {
    api::varn::VarnRunnerAssignedJob a;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &a)) << text;
    return a;
  }

  // Nothing of the job is left on the engine or the host.
  void ExpectNothingLeft(const std::string& job_id) {
    // With `all` set, stopped containers count as left over too.
    auto containers =
        client_->ContainerList(ctx_, {.all = true, .labels = {JobIdLabelKey() + "=" + job_id}});
    ASSERT_TRUE(containers) << containers.error().Message();
    EXPECT_TRUE(containers->empty());
    // Absence is proved by trying to remove the network under the job's name: "not found" is the
    // passing answer, and a removal that succeeds means CleanupJob left it behind.
    auto network = client_->NetworkRemove(ctx_, JobNetworkName(job_id));
    ASSERT_FALSE(network);
    EXPECT_TRUE(IsNotFound(network.error())) << network.error().Message();
    // Only the volume named "cache" is probed; for a job that declares none, this holds trivially.
    auto volume = client_->VolumeRemove(ctx_, JobVolumeName(job_id, "cache"), false);
    ASSERT_FALSE(volume);
    EXPECT_TRUE(IsNotFound(volume.error())) << volume.error().Message();
    EXPECT_FALSE(fs::exists(workdir_.path() / job_id));
  }

  // Receives the uploaded log pieces; uploader_ is built on its URL in SetUp.
  testsupport::ObjectStore store_;
  testsupport::TempDir workdir_;
  std::shared_ptr<testsupport::FakeLogUploadClient> uploader_;
  ExecutorSettings settings_;
};

TEST_F(ExecutorRealEngineTest, StandardJobSharesVolumesAndOutputAsTheJobsUser) {
  // The writes are chained with &&, so one that fails also suppresses "to-stderr" and gives the
  // shell a non-zero exit. The second step mounts "cache" read-only and reads back both files,
  // which shows that the volumes outlive the first step's container.
  const std::string job_text = R"pb(
    job { id: "real-1" }
    definition {
      security_context { fs_group: 1000 }
      volumes { name: "cache" }
      volumes { name: "work" }
      steps {
        container {
          image: "busybox:1.38.0"
          uid: 1000
          command: "/bin/sh"
          args: [
            "-c",
            "id -u; echo shared > /cache/a && echo sub > /work/b && echo result > \"$TOLLMARSH_OUTPUT\" && echo to-stderr >&2"
          ]
          volume_mounts { volume_name: "cache" mount_path: "/cache" }
          volume_mounts { volume_name: "work" sub_path: "src/x" mount_path: "/work" }
        }
      }
      steps {
        container {
          image: "busybox:1.38.0"
          uid: 1000
          command: "/bin/sh"
          args: [ "-c", "cat /cache/a /work/b && id -G" ]
          volume_mounts { volume_name: "cache" mount_path: "/cache" read_only: true }
          volume_mounts { volume_name: "work" sub_path: "src/x" mount_path: "/work" }
        }
      }
    }
  )pb";
  auto assignment = Assignment(job_text);
  auto exec =
      std::make_unique<Executor>(core::RealClock(), client_, uploader_, workdir_.str(), settings_);
  auto prepared = exec->PrepareJob(ctx_, assignment, std::make_shared<job::StandardInterpreter>());
  ASSERT_TRUE(prepared) << prepared.error().Message() << testsupport::SharedDockerd().Log();

  for (int32_t i = 0; i < 2; ++i) {
    job::StepResult r = exec->RunStep(ctx_, assignment.definition().steps(i), i);
    EXPECT_EQ(r.result, Result::RESULT_SUCCESS)
        << "step " << i << ": " << (r.error ? r.error->Message() : "");
  }

  // The host reads what the job's user wrote through the fixer's group.
  std::string output_path = workdir_.str() + "/real-1/tollmarsh/output";
  // Has to come before CleanupJob, which deletes the job's directory and the output file in it.
  auto output = exec->ReadJobOutput();
  ASSERT_TRUE(output) << output.error().Message();
  EXPECT_EQ(*output, std::optional<std::string>("result\n"));
  struct stat st {};
  ASSERT_EQ(::stat(output_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 1000u);
  EXPECT_EQ(workdir_.Read("real-1/work/src/x/b"), "sub\n");

  // The engine copies a container's two streams separately, so only the
  // order within each stream is fixed.
  const std::vector<std::string> out = store_.Logs("stdout"), err = store_.Logs("stderr");
  // Four lines: one from `id -u`, one from each of the two files, one from `id -G`. It is an
  // ASSERT because the checks below index into the list.
  ASSERT_EQ(out.size(), 4u) << testing::PrintToString(out);
  EXPECT_EQ(err, std::vector<std::string>{"to-stderr"});
  EXPECT_EQ(out[0], "1000");
  EXPECT_EQ(out[1], "shared");
  EXPECT_EQ(out[2], "sub");
  // The spaces added at both ends make this match a whole group number: "0 1000" passes, "11000"
  // does not. The group reaches the step through SupplementalGroups, which adds fs_group.
  EXPECT_NE((" " + out[3] + " ").find(" 1000 "), std::string::npos) << out[3];

  auto cleaned = exec->CleanupJob(ctx_);
  EXPECT_TRUE(cleaned) << cleaned.error().Message();
  ExpectNothingLeft("real-1");
}

// Steps that print and exit at once, and output that ends without a
// newline: the engine's follow stream often closes before their last
// bytes, which the read after the exit gives. Repeated, as the loss came
// in about half the runs.
TEST_F(ExecutorRealEngineTest, ShortStepsAndALastLineWithoutANewlineArriveWhole) {
  // A script and the lines expected on each stream; a last piece without a newline counts as a
  // line.
  struct Kind {
    std::string script;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  const Kind kinds[] = {
      {"printf 'no newline at the end'", {"no newline at the end"}, {}},
      {"printf 'tail'; sleep 0.3", {"tail"}, {}},
      {"echo a; echo b >&2; printf c", {"a", "c"}, {"b"}},
  };
  constexpr int kRounds = 8;
  // The proto text quotes with single quotes outside the script and double quotes around it, so a
  // script may hold single quotes but no double quotes.
  std::string job_text =
      "job { id: 'real-short' } definition { security_context { fs_group: 1000 }";
  for (int round = 0; round < kRounds; ++round) {
    for (const Kind& k : kinds) {
      job_text +=
          " steps { container { image: 'busybox:1.38.0' command: '/bin/sh' args: [ '-c', \"" +
          k.script + "\" ] } }";
    }
  }
  job_text += "}";
  auto assignment = Assignment(job_text);
  auto exec =
      std::make_unique<Executor>(core::RealClock(), client_, uploader_, workdir_.str(), settings_);
  auto prepared = exec->PrepareJob(ctx_, assignment, std::make_shared<job::StandardInterpreter>());
  ASSERT_TRUE(prepared) << prepared.error().Message() << testsupport::SharedDockerd().Log();
  const int steps = assignment.definition().steps_size();
  for (int32_t i = 0; i < steps; ++i) {
    job::StepResult r = exec->RunStep(ctx_, assignment.definition().steps(i), i);
    EXPECT_EQ(r.result, Result::RESULT_SUCCESS)
        << "step " << i << ": " << (r.error ? r.error->Message() : "");
  }
  // No polling is needed: RunStep closes the step's output before it returns, which waits for the
  // upload.
  for (int32_t i = 0; i < steps; ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    // Steps were added round by round, so the remainder gives the kind: step 7 of 24 is 7 % 3 = 1,
    // the one that sleeps.
    const Kind& k = kinds[i % std::size(kinds)];
    std::vector<std::string> out, err;
    for (const auto& u : store_.Accepted()) {
      // The slash after the number keeps step 1 from also collecting the logs of steps 10 to 19.
      if (!u.path.starts_with("/logs/step-" + std::to_string(i) + "/")) continue;
      for (const auto& l : testsupport::SplitLogLines(u.Content())) {
        (l.stream == "stdout" ? out : err).push_back(l.log);
      }
    }
    EXPECT_EQ(out, k.out);
    EXPECT_EQ(err, k.err);
    int finals = 0;
    // Adds one for each completion of this step that is marked final; a step must be closed as
    // final exactly once.
    for (const auto& c : uploader_->Completions()) finals += c.step_index == i && c.final;
    EXPECT_EQ(finals, 1);
  }
  auto cleaned = exec->CleanupJob(ctx_);
  EXPECT_TRUE(cleaned) << cleaned.error().Message();
  ExpectNothingLeft("real-short");
}

TEST_F(ExecutorRealEngineTest, CancelledStepIsAbortedAndTheJobStillCleanedUp) {
  auto assignment = Assignment(R"pb(
    job { id: "real-2" }
    definition {
      security_context { fs_group: 1000 }
      volumes { name: "cache" }
      steps {
        container {
          image: "busybox:1.38.0"
          command: "/bin/sh"
          args: [ "-c", "echo started; touch /cache/f; exec sleep 600" ]
          volume_mounts { volume_name: "cache" mount_path: "/cache" }
        }
      }
    }
  )pb");
  auto exec =
      std::make_unique<Executor>(core::RealClock(), client_, uploader_, workdir_.str(), settings_);
  // A child of ctx_, so cancelling it ends the job's calls and leaves ctx_ usable for the
  // clean-up.
  core::CancelableContext job_life = core::WithCancel(ctx_);
  ASSERT_TRUE(
      exec->PrepareJob(job_life.ctx, assignment, std::make_shared<job::StandardInterpreter>()));

  job::StepResult r;
  // RunStep blocks until the container exits, here 600 seconds, so it needs a thread of its own
  // while the test cancels.
  std::thread step([&] { r = exec->RunStep(job_life.ctx, assignment.definition().steps(0), 0); });
  // Wait for the step's first output line before pulling the plug.
  EXPECT_TRUE(testsupport::Eventually([&] {
    // Without `all`, the engine lists running containers only, so an entry means the step's
    // container has started.
    auto list = client_->ContainerList(ctx_, {.labels = {JobIdLabelKey() + "=real-2"}});
    return list && !list->empty();
  }));
  job_life.cancel();
  // `r` is written by the step's thread and may be read only after this join.
  step.join();
  // WaitForExit reports a cancelled context as aborted; a passed deadline would give
  // RESULT_TIMED_OUT.
  EXPECT_EQ(r.result, Result::RESULT_ABORTED);

  // The job handler's clean-up context, which the job's cancel does not end.
  auto cleaned = exec->CleanupJob(ctx_);
  EXPECT_TRUE(cleaned) << cleaned.error().Message();
  ExpectNothingLeft("real-2");
}

}  // namespace
}  // namespace runner::docker
