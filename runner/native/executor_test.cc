#include "runner/native/executor.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX's part, kill
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/osfile.h"
#include "core/text.h"
#include "runner/job/job_record.h"
#include "runner/native/process_group.h"
#include "runner/spawn/cgroup.h"
#include "runner/spawn/spawn.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fake_log_upload_client.h"
#include "testsupport/file_mode.h"
#include "testsupport/log_capture.h"
#include "testsupport/object_store.h"
#include "testsupport/proc_status.h"
#include "testsupport/release_server.h"
#include "testsupport/signing.h"
#include "testsupport/temp_dir.h"

namespace runner::native {
namespace {

namespace fs = std::filesystem;
using api::varn::Result;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Restores one variable of the test's own environment.
class ScopedEnv {
 public:
  // Remembers the old value before changing it. A null `value` unsets the variable, which is a
  // different case from setting it to an empty string; PathRules needs both.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // An unset old value is restored by unsetting, so a variable that did not exist before the test
  // does not come back as an empty one.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty when the variable was not set at construction; the destructor picks between setenv and
  // unsetenv by it.
  std::optional<std::string> old_;
};

// Builds a command step. An empty `argv` still selects the command kind, because mutable_command()
// sets the oneof, so RunStep passes it on to RunCommandStep instead of reporting an unknown step
// type.
api::varn::VarnJobStep Command(std::vector<std::string> argv,
                               std::map<std::string, std::string> env = {}) {
  api::varn::VarnJobStep step;
  auto* command = step.mutable_command();
  for (const std::string& a : argv) command->add_command(a);
  for (const auto& [k, v] : env) (*step.mutable_env()->mutable_env())[k] = v;
  return step;
}

// Counts Execute calls and passes them on to the real runner.
class CountingProcessExecutor : public ProcessExecutor {
 public:
  core::Result<ExecuteResult> Execute(const core::Context& ctx,
                                      const ExecuteOptions& options) override {
    // Counted before the call is passed on, so an execution that fails counts too.
    // StepsOfOtherKinds relies on this to show that no process was attempted.
    ++calls;
    return real_->Execute(ctx, options);
  }
  int calls = 0;

 private:
  std::shared_ptr<ProcessExecutor> real_ = SystemProcessExecutor();
};

// Holds what has to outlive an executor: the directories, servers, interpreters and assignments.
// They are members, so they are destroyed after the test body's local executors, which still point
// into them.
class NativeExecutorTest : public ::testing::Test {
 protected:
  // Makes an executor without a job recorder and without a log worker keeper, so it writes no
  // record, skips the leftover jobs and has a step log worker of its own. Tests of those parts
  // pass their own arguments to the constructor.
  std::unique_ptr<Executor> Make() {
    ExecutorOptions options;
    options.runtime_source.download_url = releases_.Url() + std::string(kRuntimeReleasesPath);
    // The public half of the key that PublishRuntime signs with; a runtime signed by another key
    // would not match it.
    options.runtime_source.public_key_pem = key_->PublicPem();
    // A directory apart from the job's base, so that a test can tell whether a step log writer was
    // made by looking for files here.
    options.log_options.temp_dir = spill_.path();
    // Records the pause instead of sleeping. The list shows how many retries the creation of the
    // work directory took, and the tests lose no time to them.
    options.wait = [this](const core::Context&, std::chrono::nanoseconds d) {
      waits_.push_back(d);
    };
    return std::make_unique<Executor>(core::RealClock(), processes_, uploads_, base_.str(),
                                      options);
  }
  // The executor reads its assignment in place until CleanupJob, as the job
  // handler keeps it; each one made here lives as long as the test.
  const api::varn::VarnRunnerAssignedJob& Assignment(
      const std::string& job_id, std::map<std::string, std::string> flags = {}) {
    // The container is a deque because emplace_back leaves references to its earlier elements
    // valid; in a vector, growth would move the assignments away from under the executor's
    // pointer.
    api::varn::VarnRunnerAssignedJob& assignment = assignments_.emplace_back();
    assignment.set_job_token("job-token");
    assignment.mutable_job()->set_id(job_id);
    for (const auto& [k, v] : flags)
      (*assignment.mutable_job()->mutable_execution_mode_flags())[k] = v;
    return assignment;
  }
  void PublishRuntime(const std::string& tag, const std::string& body) {
    // The path has to match what the runtime cache asks for: the releases path, the tag, the
    // platform and the file name. A test then names a runtime by its tag alone.
    releases_.PutSigned(std::string(kRuntimeReleasesPath) + "/" + tag + "/linux/amd64/quarrow-cli",
                        body, *key_);
  }
  // The lines the step log upload received for a stream, in order.
  std::vector<std::string> Uploaded(const std::string& stream) const {
    // Takes every line in the store since the test began, from all its jobs and steps. A caller
    // that wants a single step's lines notes the size beforehand, as PathRules does.
    std::vector<std::string> lines;
    for (const auto& line : store_.Lines()) {
      if (line.stream == stream) lines.push_back(line.log);
    }
    return lines;
  }

  const testsupport::TestKey* key_ = &testsupport::SharedTestKey(0);
  testsupport::TempDir base_;
  testsupport::TempDir spill_;
  testsupport::ReleaseServer releases_;
  testsupport::ObjectStore store_;
  std::shared_ptr<testsupport::FakeLogUploadClient> uploads_ =
      std::make_shared<testsupport::FakeLogUploadClient>(store_.Url());
  std::shared_ptr<CountingProcessExecutor> processes_ = std::make_shared<CountingProcessExecutor>();
  std::vector<std::chrono::nanoseconds> waits_;
  std::deque<api::varn::VarnRunnerAssignedJob> assignments_;
  std::shared_ptr<const job::StepInterpreter> standard_ =
      std::make_shared<job::StandardInterpreter>();
  std::shared_ptr<const job::StepInterpreter> workflow_ =
      std::make_shared<job::WorkflowInterpreter>();
};

// Pins the whole environment of a standard step. HOME is set for the runner here and is absent
// from the expected list, so a variable leaking in from the runner fails the test.
TEST_F(NativeExecutorTest, StandardJobLayoutAndStepEnvironment) {
  ScopedEnv home("HOME", "/home/runner");
  ScopedEnv path("PATH", "/usr/local/bin:/usr/bin:/bin");
  auto executor = Make();
  ASSERT_TRUE(executor->PrepareJob(core::Context::Background(), Assignment("job-1"), standard_));
  const fs::path work = base_.path() / "job-1";
  EXPECT_EQ(executor->work_dir(), work.string());
  // The mask 0027 covers write for the group and everything for others. A mode of 0750 gives 0,
  // while 0755 would leave 0005 and fail.
  EXPECT_EQ(testsupport::FileMode(work) & 0027, 0u);
  ASSERT_TRUE(fs::is_directory(work / "tollmarsh"));
  // The files directory starts out empty: the output file appears once a step writes it, not when
  // the job is prepared.
  EXPECT_TRUE(fs::is_empty(work / "tollmarsh"));

  // The step brings its own TOLLMARSH_OUTPUT on purpose. StepEnvironment sets the job's path after
  // the step's variables, so "/elsewhere" has to lose.
  auto step = Command({"env"}, {{"A", "1 2"}, {"TOLLMARSH_OUTPUT", "/elsewhere"}});
  auto result = executor->RunStep(core::Context::Background(), step, 0);
  EXPECT_EQ(result.result, Result::RESULT_SUCCESS);
  EXPECT_FALSE(result.error);
  // The match is exact but unordered: one variable too many or too few fails, while the order in
  // which `env` prints them does not matter.
  EXPECT_THAT(Uploaded("stdout"), UnorderedElementsAreArray(std::vector<std::string>{
                                      "A=1 2", "PATH=/usr/local/bin:/usr/bin:/bin",
                                      "TOLLMARSH_IS_SELF_HOSTED_RUNNER=true",
                                      "TOLLMARSH_OUTPUT=" + (work / "tollmarsh/output").string()}));

  // Steps run in the work directory and write the job's output file there.
  auto writes =
      executor->RunStep(core::Context::Background(),
                        Command({"sh", "-c", "pwd; echo done > \"$TOLLMARSH_OUTPUT\""}), 1);
  EXPECT_EQ(writes.result, Result::RESULT_SUCCESS);
  EXPECT_EQ(base_.Read("job-1/tollmarsh/output"), "done\n");
}

// Walks through the PATH choice in StepEnvironment: a PATH among the step's variables wins even
// when empty, otherwise the runner's is used, and only if it is set and not empty.
TEST_F(NativeExecutorTest, PathRules) {
  struct Case {
    std::string name;
    std::optional<std::string> step_path;
    // Null leaves the runner without a PATH, "" gives it an empty one; both must end in a step
    // without PATH.
    const char* runner_path;
    std::optional<std::string> want;  // nullopt: no PATH at all
  } cases[] = {
      {"runner's PATH when the step sets none", std::nullopt, "/usr/bin:/bin", "/usr/bin:/bin"},
      {"an empty step PATH stays empty", "", "/usr/bin:/bin", ""},
      {"the step's own PATH", "/opt/tool/bin", "/usr/bin:/bin", "/opt/tool/bin"},
      {"no PATH anywhere", std::nullopt, nullptr, std::nullopt},
      {"an empty runner PATH is not passed on", std::nullopt, "", std::nullopt},
  };
  // Gives each case its own job id. The loop does not clean up, and PrepareJob refuses an id whose
  // directory still exists.
  int index = 0;
  for (const Case& c : cases) {
    // Lives for one round of the loop, so the real PATH is back before the next case sets its own.
    ScopedEnv runner_path("PATH", c.runner_path);
    auto executor = Make();
    std::string job = "path-" + std::to_string(index++);
    ASSERT_TRUE(executor->PrepareJob(core::Context::Background(), Assignment(job), standard_));
    std::map<std::string, std::string> env;
    if (c.step_path) env["PATH"] = *c.step_path;
    // The program is named by its path: the runner may have no PATH here.
    size_t before = Uploaded("stdout").size();
    auto result = executor->RunStep(core::Context::Background(), Command({"/usr/bin/env"}, env), 0);
    ASSERT_EQ(result.result, Result::RESULT_SUCCESS) << c.name;
    std::vector<std::string> paths;
    auto lines = Uploaded("stdout");
    // Starts at the mark taken before the step, since the store still holds the lines of the
    // earlier cases.
    for (size_t i = before; i < lines.size(); ++i) {
      if (lines[i].starts_with("PATH=")) paths.push_back(lines[i].substr(5));
    }
    // Comparing lists keeps "empty" and "absent" apart: the line "PATH=" yields one empty string,
    // a step without PATH yields an empty list. A PATH passed twice would show up as well.
    EXPECT_EQ(paths, c.want ? std::vector<std::string>{*c.want} : std::vector<std::string>{})
        << c.name;
  }
}

// Both flags have to lead to the same cache entry: the image reference ends in the tag 1.4.2 and
// the legacy flag is that tag alone. An image flag that is present but empty counts as not given,
// so the legacy one is read.
TEST_F(NativeExecutorTest, WorkflowJobLinksTheRuntime) {
  // The script echoes its arguments, so the log line "runtime 1.4.2 run" proves that this very
  // file ran, and with the step's arguments.
  PublishRuntime("1.4.2", "#!/bin/sh\necho runtime 1.4.2 \"$@\"\n");
  struct Case {
    std::string name;
    std::map<std::string, std::string> flags;
  } cases[] = {
      {"image flag", {{"TOLLMARSH_RUNTIME_IMAGE", "registry.example.com/quarrow:1.4.2"}}},
      {"legacy flag when the image flag is empty",
       {{"TOLLMARSH_RUNTIME_IMAGE", ""}, {"TOLLMARSH_RUNTIME_VERSION", "1.4.2"}}},
  };
  int index = 0;
  for (const Case& c : cases) {
    auto executor = Make();
    std::string job = "wf-" + std::to_string(index++);
    auto prepared =
        executor->PrepareJob(core::Context::Background(), Assignment(job, c.flags), workflow_);
    ASSERT_TRUE(prepared) << c.name << ": " << prepared.error().Message();
    const fs::path link = base_.path() / job / "tollmarsh/runtime";
    ASSERT_TRUE(fs::is_symlink(link)) << c.name;
    // The link points at the cache entry itself, beside the job directories, so the tool is not
    // copied into each job.
    EXPECT_EQ(fs::read_symlink(link), base_.path() / ".runtime-cache/1.4.2/quarrow-cli") << c.name;
    EXPECT_FALSE(fs::exists(base_.path() / job / "tollmarsh/output"));

    // The relative path works because the step runs in the job's work directory, and it goes
    // through the link rather than straight to the cache.
    auto step = Command({"./tollmarsh/runtime", "run"});
    auto result = executor->RunStep(core::Context::Background(), step, 0);
    EXPECT_EQ(result.result, Result::RESULT_SUCCESS) << c.name;
    auto env = executor->RunStep(core::Context::Background(), Command({"env"}), 1);
    EXPECT_EQ(env.result, Result::RESULT_SUCCESS);
    // Removing the job directory must take away the link and not what it points to, which the next
    // case's job uses again.
    ASSERT_TRUE(executor->CleanupJob(core::Context::Background()));
    EXPECT_FALSE(fs::exists(base_.path() / job));
    EXPECT_TRUE(fs::exists(base_.path() / ".runtime-cache/1.4.2/quarrow-cli")) << "entry removed";
  }
  auto out = Uploaded("stdout");
  // One run of the tool per case makes two. The `env` steps' lines are in the same list and are
  // what the loop below checks: a workflow step gets no TOLLMARSH_OUTPUT.
  EXPECT_EQ(std::count(out.begin(), out.end(), "runtime 1.4.2 run"), 2);
  for (const std::string& line : out)
    EXPECT_THAT(line, ::testing::Not(HasSubstr("TOLLMARSH_OUTPUT")));
  // The second job found the entry the first one filled.
  EXPECT_EQ(releases_.Count(std::string(kRuntimeReleasesPath) + "/1.4.2/linux/amd64/quarrow-cli"),
            1);
}

// PrepareJob makes the directory before PrepareWorkflow looks at the flags, so a failed prepare
// can leave something behind. The caller therefore has to call CleanupJob after a failure too.
TEST_F(NativeExecutorTest, WorkflowJobWithoutRuntimeFlagFailsAfterCreatingItsDirectory) {
  auto executor = Make();
  auto prepared =
      executor->PrepareJob(core::Context::Background(), Assignment("wf-none"), workflow_);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Message(),
            "workflow job wf-none missing required execution mode flag \"TOLLMARSH_RUNTIME_IMAGE\" "
            "(or legacy \"TOLLMARSH_RUNTIME_VERSION\")");
  EXPECT_TRUE(fs::is_directory(base_.path() / "wf-none"));
  ASSERT_TRUE(executor->CleanupJob(core::Context::Background()));
  EXPECT_FALSE(fs::exists(base_.path() / "wf-none"));

  // The tag becomes a directory name in the cache, as in ".runtime-cache/1.4.2". With ".." that
  // path would be the working directory itself, so the tag is refused before it is used.
  auto refused = Make();
  auto bad_tag =
      refused->PrepareJob(core::Context::Background(),
                          Assignment("wf-bad", {{"TOLLMARSH_RUNTIME_IMAGE", "q:.."}}), workflow_);
  ASSERT_FALSE(bad_tag);
  EXPECT_EQ(bad_tag.error().Message(),
            "failed to get runtime binary for image q:..: runtime image q:.. has an invalid tag "
            "\"..\"");
}

// The same exit code means different things per interpreter and step index, so each row gives
// both. In a workflow job, 2 at step 1 is a tolerated failure and 3 at step 1 is a skip, whereas
// in a standard job 7 is a plain failure.
TEST_F(NativeExecutorTest, ExitCodesThroughTheInterpreter) {
  struct Case {
    std::shared_ptr<const job::StepInterpreter> interpreter;
    int32_t step;
    int exit_code;
    Result result;
    bool tolerated;
  } cases[] = {
      {standard_, 0, 7, Result::RESULT_FAILURE, false},
      {standard_, 2, 0, Result::RESULT_SUCCESS, false},
      {workflow_, 0, 1, Result::RESULT_ERRORED, false},
      {workflow_, 1, 2, Result::RESULT_FAILURE, true},
      {workflow_, 1, 3, Result::RESULT_SKIPPED, false},
  };
  // The workflow rows cannot be prepared without a runtime, though no step here runs it; an empty
  // script is enough.
  PublishRuntime("1.0", "#!/bin/sh\n");
  int index = 0;
  for (const Case& c : cases) {
    auto executor = Make();
    std::string job = "exit-" + std::to_string(index++);
    // The flag goes to the standard rows too, where it has no effect: PrepareJob returns before
    // PrepareWorkflow for them.
    ASSERT_TRUE(executor->PrepareJob(core::Context::Background(),
                                     Assignment(job, {{"TOLLMARSH_RUNTIME_VERSION", "1.0"}}),
                                     c.interpreter));
    auto step = Command({"sh", "-c", "exit " + std::to_string(c.exit_code)});
    auto result = executor->RunStep(core::Context::Background(), step, c.step);
    EXPECT_EQ(result.result, c.result) << job;
    EXPECT_EQ(result.tolerated, c.tolerated) << job;
    // A step whose process ran and exited has no error, whatever its status; the error is kept for
    // steps that could not run or whose output broke off.
    EXPECT_FALSE(result.error) << job;
  }
}

// An empty command passes through RunCommandStep unchecked and is refused by Execute. That error
// is not ErrOutputIncomplete, so WriteErrorLog puts it into the step's own log, where the job's
// user sees it.
TEST_F(NativeExecutorTest, StepThatCannotRunReportsWhyInItsStderrLog) {
  PublishRuntime("1.0", "#!/bin/sh\n");
  struct Case {
    std::shared_ptr<const job::StepInterpreter> interpreter;
    Result result;
  } cases[] = {{standard_, Result::RESULT_FAILURE}, {workflow_, Result::RESULT_ERRORED}};
  int index = 0;
  for (const Case& c : cases) {
    auto executor = Make();
    std::string job = "empty-" + std::to_string(index++);
    ASSERT_TRUE(executor->PrepareJob(core::Context::Background(),
                                     Assignment(job, {{"TOLLMARSH_RUNTIME_VERSION", "1.0"}}),
                                     c.interpreter));
    auto result = executor->RunStep(core::Context::Background(), Command({}), 0);
    // With no exit status to interpret, RunCommandStep decides by the kind of job: errored for a
    // workflow, failure for a standard one.
    EXPECT_EQ(result.result, c.result);
    EXPECT_FALSE(result.tolerated);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->Message(), "command array is empty");
  }
  // Both cases upload to the same store, hence the message twice, once per job.
  EXPECT_EQ(Uploaded("stderr"),
            std::vector<std::string>({"command array is empty", "command array is empty"}));
}

// RunStep turns these away before RunCommandStep, so there is no process, no upload and no spill
// file, only an errored result.
TEST_F(NativeExecutorTest, StepsOfOtherKinds) {
  auto executor = Make();
  ASSERT_TRUE(executor->PrepareJob(core::Context::Background(), Assignment("kinds"), standard_));
  api::varn::VarnJobStep container;
  container.mutable_container()->set_image("busybox");
  auto in_container = executor->RunStep(core::Context::Background(), container, 0);
  EXPECT_EQ(in_container.result, Result::RESULT_ERRORED);
  ASSERT_TRUE(in_container.error);
  EXPECT_EQ(in_container.error->Message(),
            "native executor cannot run container step: *api.varn.VarnJobStepContainer");
  // A step with nothing set in its oneof falls to the default branch of RunStep's switch.
  auto unknown = executor->RunStep(core::Context::Background(), api::varn::VarnJobStep(), 1);
  EXPECT_EQ(unknown.result, Result::RESULT_ERRORED);
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->Message(), "unknown step type: <nil>");
  EXPECT_EQ(processes_->calls, 0);
  EXPECT_TRUE(uploads_->Starts().empty());
  EXPECT_TRUE(fs::is_empty(spill_.path())) << "a step log writer was made";
}

// The job id becomes a directory name that CleanupJob later removes whole, so an id that names the
// runner's own files, or leads out of the working directory, must be refused before anything is
// made.
TEST_F(NativeExecutorTest, UnsafeJobIdsAreRefusedAndNothingIsRemoved) {
  const std::vector<std::string> own = {"config.yaml",
                                        "varn-runner.key",
                                        "varn-runner.pub",
                                        ".runner.lock",
                                        "varn-runner-log/varn-runner.log",
                                        ".runtime-cache/1.0/quarrow-cli"};
  // Gives every file the same content, so that the check at the end finds both a removed and an
  // overwritten one.
  for (const std::string& file : own) base_.Write(file, "x");
  const fs::path parent = base_.path().parent_path();
  // Covers empty and dot names, both kinds of separator, the runner's own entries, hidden names
  // and embedded NULs. The last string needs its explicit length: "varn-runner-log" has 15
  // characters, and the 16 keeps the NUL that a plain literal would lose.
  const std::string ids[] = {"", ".", "..", "a/b", "a\\b", "x..y", "../outside", ".runtime-cache",
                             "varn-runner-log", "config.yaml", "varn-runner.key", "varn-runner.pub",
                             ".runner.lock", ".hidden",
                             // Cut at the NUL, the system would see the
                             // working directory or the log directory.
                             std::string(1, '\0'), std::string("varn-runner-log\0", 16)};
  for (const std::string& id : ids) {
    auto executor = Make();
    auto prepared = executor->PrepareJob(core::Context::Background(), Assignment(id), standard_);
    ASSERT_FALSE(prepared) << id;
    EXPECT_EQ(prepared.error().Message(), "invalid job id " + core::Quote(id));
    // CheckJobId fails before the job's directory is set, so the executor has none to report, and
    // the CleanupJob that follows has nothing to remove.
    EXPECT_TRUE(executor->work_dir().empty());
    EXPECT_TRUE(executor->CleanupJob(core::Context::Background())) << id;
  }
  for (const std::string& file : own) EXPECT_EQ(base_.Read(file), "x") << file;
  // These are the places that "a/b", ".hidden" and "../outside" would have created.
  EXPECT_FALSE(fs::exists(base_.path() / "a"));
  EXPECT_FALSE(fs::exists(base_.path() / ".hidden"));
  EXPECT_FALSE(fs::exists(parent / "outside"));
}

// The step leaves a link to a directory elsewhere. The removal has to unlink it without following
// it; otherwise the file "keep" would go too.
TEST_F(NativeExecutorTest, CleanupRemovesOnlyTheJobDirectory) {
  base_.Write("config.yaml", "runner_id: r\n");
  testsupport::TempDir outside;
  outside.Write("keep", "x");
  auto executor = Make();
  ASSERT_TRUE(executor->PrepareJob(core::Context::Background(), Assignment("job-9"), standard_));
  // A step that leaves files and a link out of its directory behind.
  auto step =
      Command({"sh", "-c", "mkdir -p a/b && echo x > a/b/f && ln -s " + outside.str() + " out"});
  ASSERT_EQ(executor->RunStep(core::Context::Background(), step, 0).result, Result::RESULT_SUCCESS);
  ASSERT_TRUE(executor->CleanupJob(core::Context::Background()));
  EXPECT_FALSE(fs::exists(base_.path() / "job-9"));
  EXPECT_TRUE(fs::exists(base_.path() / "config.yaml"));
  EXPECT_TRUE(fs::exists(outside.path() / "keep"));
  // Gone already: no error the second time.
  EXPECT_TRUE(executor->CleanupJob(core::Context::Background()));
}

// The directory of a job of the same id that a killed runner left, or one of
// the operator's, is neither used nor removed.
TEST_F(NativeExecutorTest, AnExistingJobDirectoryIsNotTakenOver) {
  base_.Write("job-1/tollmarsh/output", "a killed run's output");
  auto executor = Make();
  auto prepared = executor->PrepareJob(core::Context::Background(), Assignment("job-1"), standard_);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().Message(),
            "job directory " + (base_.path() / "job-1").string() + " already exists");
  // The first answer, that the entry exists, is final: CreateJobDirectory returns it at once,
  // where other errors are tried again after a pause.
  EXPECT_TRUE(waits_.empty()) << "tried again";
  EXPECT_TRUE(executor->work_dir().empty());
  // The job's directory was never taken over, so CleanupJob has none to remove and the earlier
  // content survives.
  ASSERT_TRUE(executor->CleanupJob(core::Context::Background()));
  EXPECT_EQ(base_.Read("job-1/tollmarsh/output"), "a killed run's output");
}

// A native job's record begins once its directory is made, saying so, and
// follows its step's process; a job that made nothing leaves no record.
TEST_F(NativeExecutorTest, TheJobsRecordBeginsWithItsDirectory) {
  // Makes the first PrepareJob fail on an existing directory, which happens before the recorder's
  // BeginWithWorkDir is reached.
  base_.Write("job-2/keep", "not the runner's");
  ExecutorOptions options;
  options.log_options.temp_dir = spill_.path();
  auto recorder = std::make_shared<job::JobRecorder>(base_.str());
  Executor executor(core::RealClock(), processes_, uploads_, base_.str(), options, recorder);
  ASSERT_FALSE(executor.PrepareJob(core::Context::Background(), Assignment("job-2"), standard_));
  // The result has two layers: the outer one says that reading worked, the inner one whether there
  // is a record. Here reading succeeds and finds none.
  auto none = job::ReadJobRecord(base_.str());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none) << "a record of a job that made nothing";
  ASSERT_TRUE(executor.CleanupJob(core::Context::Background()));

  // A new executor for the next job, as one is not reused, while the recorder is shared between
  // them.
  Executor next(core::RealClock(), processes_, uploads_, base_.str(), options, recorder);
  ASSERT_TRUE(next.PrepareJob(core::Context::Background(), Assignment("job-1"), standard_));
  auto begun = job::ReadJobRecord(base_.str());
  ASSERT_TRUE(begun && *begun);
  // With the cgroup of the job's processes (the tests run as root).
  auto own = spawn::OwnCgroupDirectory();
  ASSERT_TRUE(own) << own.error().Message();
  // Only the start of the cgroup's name is checked, so the equality below takes the cgroup from
  // the record itself and really compares the remaining fields, the process fields at their
  // defaults among them.
  EXPECT_THAT((*begun)->cgroup, ::testing::StartsWith(*own + "/" + JobCgroupPrefix("job-1")));
  EXPECT_TRUE(fs::is_directory((*begun)->cgroup));
  EXPECT_EQ(**begun, (job::JobRecord{.job_id = "job-1",
                                     .mode = "native",
                                     .work_dir_created = true,
                                     .cgroup = (*begun)->cgroup}));
  ASSERT_EQ(next.RunStep(core::Context::Background(), Command({"true"}), 0).result,
            Result::RESULT_SUCCESS);
  auto stepped = job::ReadJobRecord(base_.str());
  ASSERT_TRUE(stepped && *stepped);
  EXPECT_TRUE((*stepped)->work_dir_created);
  // The cgroup names the step's processes: no step of its own is recorded.
  EXPECT_EQ((*stepped)->process_group, 0);
  EXPECT_EQ((*stepped)->process_start_time, 0u);
  ASSERT_TRUE(next.CleanupJob(core::Context::Background()));
  auto ended = job::ReadJobRecord(base_.str());
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
}

// The record's flush runs in the background, and the step's process waits
// for it: a flush still running when a step would start holds the step.
TEST_F(NativeExecutorTest, AStepStartsOnceTheJobsRecordIsOnDisk) {
  ExecutorOptions options;
  options.log_options.temp_dir = spill_.path();
  const fs::path marker = base_.path() / "started";
  // Atomic, as the flush runs on a thread of its own while the test's thread runs the step.
  std::atomic<bool> started_during_flush{false};
  std::atomic<int> flushes{0};
  // Replaces the flush with one that watches for the step's marker for up to 300 ms. A step that
  // did not wait would create the marker in that time and set the flag; one held by AwaitRecorded
  // cannot, so the watch runs out and leaves it false.
  auto recorder = std::make_shared<job::JobRecorder>(base_.str(), [&](int) -> core::Status {
    // A slow disk: long enough for a step that did not wait to have run.
    started_during_flush =
        testsupport::Eventually([&] { return fs::exists(marker); }, std::chrono::milliseconds(300));
    ++flushes;
    return core::Ok();
  });
  Executor executor(core::RealClock(), processes_, uploads_, base_.str(), options, recorder);
  ASSERT_TRUE(executor.PrepareJob(core::Context::Background(), Assignment("job-3"), standard_));
  // The word after the script is the shell's $0, so the marker's path arrives as $1 and needs no
  // quoting inside the script.
  ASSERT_EQ(executor
                .RunStep(core::Context::Background(),
                         Command({"sh", "-c", "touch \"$1\"", "sh", marker.string()}), 0)
                .result,
            Result::RESULT_SUCCESS);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(started_during_flush);
  // The job's begin is the one flush up to here: in a cgroup the step's process adds nothing to
  // the record.
  EXPECT_EQ(flushes, 1);
  ASSERT_TRUE(executor.CleanupJob(core::Context::Background()));
}

// The process id a step wrote to `file`, once it runs `sleep`.
pid_t WaitForSleeper(const fs::path& file) {
  // Stays 0 when no complete id could be read.
  pid_t pid = 0;
  EXPECT_TRUE(testsupport::Eventually([&] {
    auto text = core::ReadFile(file.string());
    // The newline is written last, so its presence means that the number is whole; without the
    // check a half-written id could be parsed.
    if (!text || !text->ends_with("\n")) return false;
    pid = std::stoi(*text);
    // The id belongs to a shell until it has turned into `sleep`, so the name in /proc is polled
    // as well. The kernel ends that name with a newline, hence the trim.
    auto comm = core::ReadFile("/proc/" + std::to_string(pid) + "/comm");
    return comm && core::TrimSpace(*comm) == "sleep";
  }));
  return pid;
}

// Both ways a job's processes are kept together.
struct ProcessesMode {
  std::string name;
  bool cgroup;
};
const ProcessesMode kProcessesModes[] = {{"in a cgroup", true},
                                         {"by process groups, as subreaper", false}};

// Without a cgroup the record names the running step's process group and
// its leader's start time, what a killed runner's next start ends it by;
// each next step's takes its place.
TEST_F(NativeExecutorTest, WithoutACgroupTheRecordFollowsTheStepsProcess) {
  ExecutorOptions options;
  options.log_options.temp_dir = spill_.path();
  // Leaves the executor without a cgroup descriptor, so RunCommandStep sets `on_started` and
  // RecordStepProcess notes each step's process.
  options.processes.without_cgroup_for_test = true;
  auto recorder = std::make_shared<job::JobRecorder>(base_.str());
  Executor executor(core::RealClock(), processes_, uploads_, base_.str(), options, recorder);
  ASSERT_TRUE(executor.PrepareJob(core::Context::Background(), Assignment("job-g"), standard_));
  const fs::path pid_file = spill_.path() / "step.pid";
  std::vector<int64_t> groups;
  for (int32_t step = 0; step < 2; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Removes the first step's file; otherwise the second round could read the old id.
    fs::remove(pid_file);
    // RunStep blocks until the step's `sleep` ends, so it runs on another thread while the test
    // looks at the record. The script's `exec` keeps the shell's process id, which makes the id in
    // the file that of the step's leader.
    auto running = std::async(std::launch::async, [&] {
      return executor.RunStep(
          core::Context::Background(),
          Command({"sh", "-c", "echo $$ > " + pid_file.string() + "; exec sleep 600"}), step);
    });
    const pid_t leader = WaitForSleeper(pid_file);
    // Guards the kill further down: kill with process id 0 would signal the test's own process
    // group.
    ASSERT_GT(leader, 0);
    // Read while the process is alive, since its /proc entry goes with it. An id can be given out
    // again; together with the start time it names one process.
    auto started = ProcessStartTime(leader);
    ASSERT_TRUE(started) << started.error().Message();
    // Recorded once the start returned, which the step may not wait for.
    std::optional<job::JobRecord> recorded;
    // Polls because the step may already be sleeping before the executor has written its record.
    EXPECT_TRUE(testsupport::Eventually([&] {
      auto read = job::ReadJobRecord(base_.str());
      if (read && *read) recorded = **read;
      return recorded && recorded->process_group == leader;
    }));
    ::kill(leader, SIGKILL);
    // Waits for RunStep to return, so that the next round does not run two steps of one executor
    // at once.
    running.get();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->cgroup, "");
    EXPECT_EQ(recorded->process_group, leader);
    EXPECT_EQ(recorded->process_start_time, *started);
    groups.push_back(recorded->process_group);
  }
  // Different leaders in the two rounds show that the second step's entry replaced the first's.
  EXPECT_NE(groups[0], groups[1]);
  ASSERT_TRUE(executor.CleanupJob(core::Context::Background()));
}

// What a job's steps leave running (a daemon of a session of its own whose
// output goes elsewhere, the orphan of a double fork) may serve the job's
// later steps, and ends with the job, before its directory goes.
TEST_F(NativeExecutorTest, WhatTheStepsLeftRunningEndsWithTheJob) {
  for (const ProcessesMode& mode : kProcessesModes) {
    SCOPED_TRACE(mode.name);
    // One capture per mode, so the count at the end covers this round's log alone.
    testsupport::LogCapture log;
    ExecutorOptions options;
    options.log_options.temp_dir = spill_.path();
    options.processes.without_cgroup_for_test = !mode.cgroup;
    Executor executor(core::RealClock(), processes_, uploads_, base_.str(), options);
    ASSERT_TRUE(executor.PrepareJob(core::Context::Background(), Assignment("job-d"), standard_));
    const fs::path daemon_pid = spill_.path() / "daemon.pid";
    const fs::path orphan_pid = spill_.path() / "orphan.pid";
    // The pid files lie outside the job's directory and keep their names in both rounds, so
    // CleanupJob does not remove them and the test has to.
    fs::remove(daemon_pid);
    fs::remove(orphan_pid);
    // The redirections keep the daemon from holding the step's output, so the step ends at once.
    // In a script's background job `setsid` is no group leader and does not fork, so $! is the id
    // that later becomes `sleep`.
    auto first = executor.RunStep(
        core::Context::Background(),
        Command({"sh", "-c",
                 "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! > " + daemon_pid.string()}),
        0);
    EXPECT_EQ(first.result, Result::RESULT_SUCCESS);
    // The outer subshell exits right after starting `sleep`, which loses its parent and is adopted
    // elsewhere; the executor has to find it without the help of a parent link to the step.
    auto second = executor.RunStep(
        core::Context::Background(),
        Command({"sh", "-c",
                 "(sleep 600 </dev/null >/dev/null 2>&1 & echo $! > " + orphan_pid.string() + ")"}),
        1);
    EXPECT_EQ(second.result, Result::RESULT_SUCCESS);
    const pid_t daemon = WaitForSleeper(daemon_pid);
    const pid_t orphan = WaitForSleeper(orphan_pid);
    // Checked after both steps have returned: the end of a step alone must not end what it left
    // behind, as later steps may use it.
    EXPECT_TRUE(testsupport::ProcessRuns(daemon));
    EXPECT_TRUE(testsupport::ProcessRuns(orphan));

    ASSERT_TRUE(executor.CleanupJob(core::Context::Background()));
    EXPECT_TRUE(testsupport::EventuallyEnded(daemon));
    EXPECT_TRUE(testsupport::EventuallyEnded(orphan));
    // Two processes, one per step, reported in a single message by the clean-up.
    EXPECT_EQ(log.Count("Ended 2 processes that job job-d left running"), 1) << log.Text();
  }
}

// A cancel ends the step and, with a cgroup, at once everything of the job,
// a process that holds the step's output from a session of its own too;
// without one, that process holds the output until the drain's end, and
// ends when the job is cleaned up. Either way the step's log says that its
// output broke off and is not confirmed as complete.
TEST_F(NativeExecutorTest, ACancelledStepsProcessesEndAndItsLogIsIncomplete) {
  for (const ProcessesMode& mode : kProcessesModes) {
    SCOPED_TRACE(mode.name);
    ExecutorOptions options;
    options.log_options.temp_dir = spill_.path();
    options.processes.without_cgroup_for_test = !mode.cgroup;
    Executor executor(core::RealClock(), processes_, uploads_, base_.str(), options);
    const std::string job_id = mode.cgroup ? "job-c1" : "job-c2";
    ASSERT_TRUE(executor.PrepareJob(core::Context::Background(), Assignment(job_id), standard_));
    const fs::path escaped_pid = spill_.path() / (job_id + ".pid");
    // Drives the step's context alone, so the wait for the output after the kill runs on this
    // clock; the executor's step logs stay on the real one.
    testsupport::FakeClock clock;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background(clock));
    auto step = std::async(std::launch::async, [&, ctx = ctx] {
      // The background `sleep` has its own session but no redirection, so it still holds the
      // step's output. A kill of the step's process group misses it, while a kill of the cgroup
      // does not.
      return executor.RunStep(ctx,
                              Command({"sh", "-c",
                                       "echo started; setsid sleep 600 & echo $! > " +
                                           escaped_pid.string() + "; exec sleep 600"}),
                              0);
    });
    const pid_t escaped = WaitForSleeper(escaped_pid);
    cancel();
    // Without a cgroup the drain's time has to pass; with one the output
    // ends with the kill, and the clock stays.
    if (!mode.cgroup) {
      // Waits until the drain has set its timer. If the clock moved first, the deadline would be
      // counted from the later time and would not be reached.
      ASSERT_TRUE(clock.WaitForScheduled(1));
      clock.Advance(spawn::kDrainAfterKill);
    }
    // A bound on real time: a step that hangs on the output still held open fails here instead of
    // blocking in get().
    ASSERT_EQ(step.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    job::StepResult result = step.get();
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->Is(ErrOutputIncomplete()));
    // With a cgroup the escaped process is gone by the time RunStep returns; without one it must
    // still run at this point, and the clean-up below is what ends it.
    EXPECT_EQ(testsupport::ProcessRuns(escaped), !mode.cgroup);

    ASSERT_TRUE(executor.CleanupJob(core::Context::Background()));
    EXPECT_TRUE(testsupport::EventuallyEnded(escaped));
    // The longer text belongs to the mode without a cgroup, where the output was still open when
    // the drain's time was over.
    const std::string broke = mode.cgroup ? "killed before its output ended: context canceled"
                                          : "killed before its output ended, still open 2s later: "
                                            "context canceled";
    EXPECT_THAT(
        Uploaded("stderr"),
        ::testing::Contains("The step's output stream broke, later output is missing: " + broke));
    for (const auto& c : uploads_->Completions()) EXPECT_FALSE(c.final) << "a final confirmation";
  }
}

// A read of a step's output that fails (the pipe broke) means the step log
// misses what came after: it says so, like a broken container log stream,
// and is not confirmed as complete.
TEST_F(NativeExecutorTest, AnOutputStreamThatBrokeOffIsNotConfirmedAsACompleteLog) {
  // Writes some output and then fails as a broken pipe read would, so the test needs no real pipe
  // to break.
  class BreakingProcesses : public ProcessExecutor {
   public:
    core::Result<ExecuteResult> Execute(const core::Context&,
                                        const ExecuteOptions& options) override {
      options.stdout_writer->Write("partial\n");
      // Has no newline, to show that an unfinished line still reaches the log, and as a line of
      // its own before the note about the break.
      options.stderr_writer->Write("half a li");
      // This error counts as ErrOutputIncomplete, so RunCommandStep calls MarkIncomplete instead
      // of WriteErrorLog: the log gets the note and loses its final confirmation.
      return core::Fail(OutputCopyFailed("stderr", core::OsError("read", "", EIO)));
    }
  };
  ExecutorOptions options;
  options.log_options.temp_dir = spill_.path();
  Executor executor(core::RealClock(), std::make_shared<BreakingProcesses>(), uploads_, base_.str(),
                    options);
  ASSERT_TRUE(executor.PrepareJob(core::Context::Background(), Assignment("job-1"), standard_));
  auto result = executor.RunStep(core::Context::Background(), Command({"true"}), 0);
  EXPECT_EQ(result.result, Result::RESULT_FAILURE);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->Message(), "error copying stderr: read: input/output error");
  EXPECT_EQ(Uploaded("stdout"), std::vector<std::string>{"partial"});
  EXPECT_EQ(Uploaded("stderr"),
            (std::vector<std::string>{"half a li",
                                      "The step's output stream broke, later output is missing: "
                                      "error copying stderr: read: input/output error"}));
  using Call = testsupport::FakeLogUploadClient::CompleteCall;
  EXPECT_EQ(uploads_->Completions(), (std::vector<Call>{{0, 1, false}})) << "no final confirmation";
}

// Whether a step finished is told by its process, not by when RunStep
// returns: a process that ended before the job's context did is a finished
// step, though the context ends while its log still goes up; the rest of
// the log goes up under the job's grace, whose end ends it.
TEST_F(NativeExecutorTest, AStepIsInterruptedOnlyWhileItsProcessRuns) {
  using Call = testsupport::FakeLogUploadClient::CompleteCall;
  struct Case {
    std::string name;
    std::string script;
    bool end_while_running;  // else once its log is on its way up
    bool end_grace;          // the grace ends too
    Result result;
    bool interrupted;
    // The completion calls expected at the upload client, in order; the last field of each is
    // whether the confirmation is final. When the grace ends first there are none.
    std::vector<Call> confirmations;
  };
  const Case cases[] = {
      {"the process ended: the job ends while its log goes up",
       "echo done",
       false,
       false,
       Result::RESULT_SUCCESS,
       false,
       {{0, 1, false}, {0, 1, true}}},
      {"the process ended: the grace ends while its log goes up",
       "echo done",
       false,
       true,
       Result::RESULT_SUCCESS,
       false,
       {}},
      // The kill cut its output short: its log is not confirmed as whole.
      {"the job ends while the process runs",
       "echo done; touch running; exec sleep 600",
       true,
       false,
       Result::RESULT_FAILURE,
       true,
       {{0, 1, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A client of its own per case, so its completions start empty. The object store stays shared,
    // which is why `before` is taken further down.
    auto uploads = std::make_shared<testsupport::FakeLogUploadClient>(store_.Url());
    std::shared_ptr<testsupport::Gate> held;
    // Holds the next upload at the store, which keeps RunStep busy with the log long enough for
    // the contexts to end in between.
    if (!c.end_while_running) held = store_.HoldNext();
    auto job = core::WithCancel(core::Context::Background());
    // Separate from the job's context, as in the runner: the job's end kills the process, while
    // the grace, passed as the log options' stop, limits the upload of the rest of the log.
    auto grace = core::WithCancel(core::Context::Background());
    ExecutorOptions options;
    options.log_options.temp_dir = spill_.path();
    options.log_options.stop = grace.ctx;
    const std::string id = "job-" + std::to_string(&c - cases);
    Executor executor(core::RealClock(), processes_, uploads, base_.str(), options);
    ASSERT_TRUE(executor.PrepareJob(core::Context::Background(), Assignment(id), standard_));
    const size_t before = store_.Accepted().size();
    job::StepResult result;
    std::thread step([&] {
      result = executor.RunStep(job.ctx, Command({"/bin/sh", "-c", c.script}), 0);
    });
    if (c.end_while_running) {
      // The script touches this file in its work directory after the echo, so once it exists
      // "done" has been written and the process is still there to be killed.
      EXPECT_TRUE(
          testsupport::Eventually([&] { return fs::exists(base_.path() / id / "running"); }));
    } else {
      EXPECT_TRUE(held->WaitForWaiting(1));
    }
    job.cancel();
    if (c.end_grace) grace.cancel();
    // When the grace ends too, the upload stays held: RunStep has to return because of the grace,
    // not because the store answered.
    if (held && !c.end_grace) held->Release();
    // Also makes `result` readable here, since the other thread writes it. The gate is released
    // after this in each case that has one, so no upload stays stuck at the store.
    step.join();
    if (held) held->Release();
    EXPECT_EQ(result.result, c.result);
    EXPECT_EQ(result.interrupted, c.interrupted);
    EXPECT_EQ(uploads->Completions(), c.confirmations);
    if (!c.end_grace) {
      auto accepted = store_.Accepted();
      // Exactly one more object than before, holding the line that the process wrote, so the job's
      // end did not cost the finished step its log.
      ASSERT_EQ(accepted.size(), before + 1);
      EXPECT_EQ(testsupport::SplitLogLines(accepted.back().Content()).at(0).log, "done");
    }
    // In the second case this context has already ended, and the clean-up still has to succeed.
    ASSERT_TRUE(executor.CleanupJob(grace.ctx));
  }
}

// The stop can come after the step's process exited but before Execute
// returns (its last output still being copied): the exit status tells
// whether the context's kill ended it.
TEST_F(NativeExecutorTest, AStopAfterTheProcessExitedLeavesAFinishedStep) {
  class EndsAsTheStopComes : public ProcessExecutor {
   public:
    EndsAsTheStopComes(core::CancelFunc stop, int exit_code)
        : stop_(std::move(stop)), exit_code_(exit_code) {}
    core::Result<ExecuteResult> Execute(const core::Context&,
                                        const ExecuteOptions& options) override {
      options.stdout_writer->Write("done\n");
      // Ends the job's context before Execute returns, so `ctx.Done()` holds in every case and the
      // exit code alone decides `interrupted`: 3 is not below 0 and gives false, -1 gives true.
      stop_();
      ExecuteResult result;
      result.exit_code = exit_code_;
      return result;
    }

   private:
    core::CancelFunc stop_;
    int exit_code_;
  };
  struct Case {
    const char* name;
    int exit_code;
    Result result;
    bool interrupted;
  };
  const Case cases[] = {
      {"exited with success", 0, Result::RESULT_SUCCESS, false},
      {"exited failing", 3, Result::RESULT_FAILURE, false},
      {"killed by the context's end", -1, Result::RESULT_FAILURE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = core::WithCancel(core::Context::Background());
    ExecutorOptions options;
    options.log_options.temp_dir = spill_.path();
    Executor executor(core::RealClock(),
                      std::make_shared<EndsAsTheStopComes>(job.cancel, c.exit_code), uploads_,
                      base_.str(), options);
    const std::string id = "late-stop-" + std::to_string(&c - cases);
    ASSERT_TRUE(executor.PrepareJob(core::Context::Background(), Assignment(id), standard_));
    job::StepResult result = executor.RunStep(job.ctx, Command({"true"}), 0);
    EXPECT_EQ(result.result, c.result);
    EXPECT_EQ(result.interrupted, c.interrupted);
    // Execute returned a result, so even the killed case carries no error; its failure comes from
    // interpreting the exit code -1.
    EXPECT_FALSE(result.error);
    ASSERT_TRUE(executor.CleanupJob(core::Context::Background()));
  }
}

TEST_F(NativeExecutorTest, WorkDirectoryCreationIsTriedThreeTimes) {
  // The working directory is a file: every attempt fails.
  testsupport::TempDir dir;
  dir.Write("file", "");
  ExecutorOptions options;
  options.wait = [this](const core::Context&, std::chrono::nanoseconds d) { waits_.push_back(d); };
  // A path below a regular file cannot be created, and the error is not that the entry exists, so
  // CreateJobDirectory goes through all its attempts.
  Executor executor(core::RealClock(), processes_, uploads_, (dir.path() / "file").string(),
                    options);
  auto prepared = executor.PrepareJob(core::Context::Background(), Assignment("job"), standard_);
  ASSERT_FALSE(prepared);
  EXPECT_THAT(prepared.error().Message(),
              ::testing::StartsWith("failed to create working directory: "));
  // Three attempts have two pauses between them, each of 100 ms, and none after the last.
  EXPECT_EQ(waits_, std::vector<std::chrono::nanoseconds>(2, std::chrono::milliseconds(100)));
  EXPECT_TRUE(executor.CleanupJob(core::Context::Background()));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "file"));
}

// Sets or clears the immutable attribute of a file, which even root cannot
// delete while it is set; false where the file system or the process lacks it.
bool SetImmutable(const std::string& path, bool on) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return false;
  int flags = 0;
  // Reads the current flags first, so that the write below changes the one bit and keeps the
  // file's other attributes.
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// A clean-up that cannot remove all of the job's directory keeps the job
// among the leftover jobs; the next job's start removes what stayed once it
// can, before it makes its own directory (a job handed out again finds
// none).
TEST_F(NativeExecutorTest, WhatACleanupCouldNotRemoveGoesAtTheNextJobsStart) {
  ExecutorOptions options;
  options.log_options.temp_dir = spill_.path();
  auto recorder = std::make_shared<job::JobRecorder>(base_.str());
  Executor executor(core::RealClock(), processes_, uploads_, base_.str(), options, recorder);
  ASSERT_TRUE(executor.PrepareJob(core::Context::Background(), Assignment("job-1"), standard_));
  ASSERT_EQ(executor
                .RunStep(core::Context::Background(),
                         Command({"sh", "-c", "mkdir -p keep && echo x > keep/f"}), 0)
                .result,
            Result::RESULT_SUCCESS);
  const std::string stuck = (base_.path() / "job-1/keep/f").string();
  // Setting the attribute needs a privilege and a file system that knows it. Without it nothing
  // would stop the removal, so the test is skipped.
  if (!SetImmutable(stuck, true)) GTEST_SKIP() << "no immutable file attribute here";
  // Clears the attribute however the test is left, a failed ASSERT included; otherwise the fixture
  // could not delete its temporary directory afterwards.
  struct Unstick {
    std::string path;
    ~Unstick() { SetImmutable(path, false); }
  } unstick{stuck};

  auto cleaned = executor.CleanupJob(core::Context::Background());
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().Message(), "unlinkat " + stuck + ": operation not permitted");
  auto left = job::ReadLeftoverJobs(base_.str());
  ASSERT_TRUE(left) << left.error().Message();
  // CleanupJob builds this record anew with just the id, the mode and the directory mark. There is
  // no cgroup in it, since the processes were ended before the removal was tried.
  EXPECT_EQ(*left, (std::vector<job::JobRecord>{
                       {.job_id = "job-1", .mode = "native", .work_dir_created = true}}));
  // The job has moved from the current record to the leftover list; it must not stand in both.
  auto record = job::ReadJobRecord(base_.str());
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_FALSE(*record);

  // Still there at the next job's start: it stays for the one after.
  Executor second(core::RealClock(), processes_, uploads_, base_.str(), options, recorder);
  // PrepareJob tries the leftover first and fails to remove it again, which must not keep the new
  // job from starting.
  ASSERT_TRUE(second.PrepareJob(core::Context::Background(), Assignment("job-2"), standard_));
  ASSERT_TRUE(second.CleanupJob(core::Context::Background()));
  EXPECT_TRUE(fs::exists(stuck));

  ASSERT_TRUE(SetImmutable(stuck, false));
  testsupport::LogCapture logs;
  Executor again(core::RealClock(), processes_, uploads_, base_.str(), options, recorder);
  // Reuses the stuck job's id on purpose: if the old directory were not removed before the new one
  // is made, PrepareJob would fail because it exists.
  ASSERT_TRUE(again.PrepareJob(core::Context::Background(), Assignment("job-1"), standard_));
  EXPECT_EQ(logs.Count("Finished cleaning up after job job-1 (native)"), 1);
  // The directory "job-1" exists again by now, made for the new run, so the check looks for the
  // old content inside it.
  EXPECT_FALSE(fs::exists(base_.path() / "job-1/keep"))
      << "the job handed out again found what its first run left";
  left = job::ReadLeftoverJobs(base_.str());
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_TRUE(left->empty());
  ASSERT_TRUE(again.CleanupJob(core::Context::Background()));
}

}  // namespace
}  // namespace runner::native
