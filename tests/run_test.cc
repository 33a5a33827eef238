// `run` as an operator meets it: the built executable polling the
// job-service double, running native jobs, shipping their logs to the
// object-store double, and stopping on a signal or when the service says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/text.h"
#include "tests/e2e.h"
#include "testsupport/eventually.h"
#include "testsupport/object_store.h"
#include "testsupport/recording_proxy.h"
#include "testsupport/registered_runner.h"
#include "testsupport/registration_token.h"
#include "testsupport/sample_job.h"
#include "testsupport/signing.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testsupport::Call;
using testsupport::HttpReply;
using testsupport::PollReply;

using e2e::kLong;

// A job of one step that records its process id in <dir>/step.pid and
// then sleeps for ten minutes.
api::varn::VarnRunnerAssignedJob SleepingJob(testsupport::JobService& service,
                                             const testsupport::TempDir& dir,
                                             const std::string& job_id) {
  // `exec` makes the sleep take over the shell's process, so the id that `$$` wrote is the id of
  // the sleeping process itself. Without it the file would name the shell, with the sleep as its
  // child, and the checks made with that id would look at the wrong process.
  return testsupport::ShellJob(
      service, job_id, "echo $$ > " + (dir.path() / "step.pid").string() + "; exec sleep 600");
}

// The sleeping step's process id once it runs; 0 when it did not start
// within a minute.
pid_t WaitForStepPid(const testsupport::TempDir& dir) {
  pid_t pid = 0;
  // The result of the wait is dropped because `pid` already tells it: it leaves 0 only when a
  // number was read.
  testsupport::Eventually(
      [&] {
        // The shell's redirection creates the file before `echo` writes to it, so a read in
        // between gives an empty text. That counts as not yet started and is tried again;
        // `std::stoi` would throw on it.
        const std::string text(core::TrimSpace(e2e::ReadFile(dir.path() / "step.pid")));
        if (!text.empty()) pid = std::stoi(text);
        return pid != 0;
      },
      std::chrono::minutes(1));
  return pid;
}

// Keeps the order and the duplicates of the calls, so one ElementsAre checks order and count
// together: a step 0 started twice would give 0, 0, 1 and fail against 0, 1.
std::vector<int> Steps(const std::vector<testsupport::RecordedCall>& calls) {
  std::vector<int> steps;
  for (const auto& c : calls) steps.push_back(c.step);
  return steps;
}

// Takes a runner through configure, poll, a job of two steps, log upload, completion and stop. The
// checks read what the doubles recorded, so each group of them comes after a wait that makes the
// records complete: first for the completion call, then for the runner's own line about it, then
// for its exit.
TEST(Run, NativeJobEndToEndThenSigtermStopsGracefully) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::ObjectStore store;
  // Sends the log uploads to the store instead of the service double; the upload paths checked
  // below start with /logs because of this base.
  service.SetLogUploadBaseUrl(store.Url() + "/logs");
  const std::string registration = testsupport::RegistrationToken(service.Url(), "org-1");
  e2e::ConfigureNative(registration, dir);
  const auto job = testsupport::SampleNativeJob(service, "job-e2e");
  service.QueuePoll(PollReply::Job(job));

  auto runner = e2e::StartRun(dir.str());
  ASSERT_TRUE(service.WaitForCalls(Call::kCompleteJob, 1, kLong)) << runner->Out();

  // Both steps started and completed, in order, with success.
  EXPECT_THAT(Steps(service.Calls(Call::kStartStep)), testing::ElementsAre(0, 1));
  auto completed = service.Calls(Call::kCompleteStep);
  ASSERT_EQ(completed.size(), 2u);
  // A missing "result" key reads as "" and fails the comparison, where an indexed read would not
  // give a plain mismatch.
  for (const auto& c : completed) EXPECT_EQ(c.body.value("result", ""), "RESULT_SUCCESS");

  // Step logs: gzip chunks in the store, each chunk confirmed, a final
  // confirmation per step.
  // By upload path: /logs/<org>/<job>/<step>/<sequence>, sequences from 1.
  std::map<std::string, std::vector<testsupport::LogLine>> lines;
  // Uploads are grouped by their full path, so content sent twice to one path adds up under one
  // key and breaks the line counts below. Two keys in all means one chunk for each of the two
  // steps.
  for (const auto& upload : store.Accepted()) {
    for (auto& l : testsupport::SplitLogLines(upload.Content())) lines[upload.path].push_back(l);
  }
  ASSERT_EQ(lines.size(), 2u);
  const auto& step1 = lines["/logs/org-1/job-e2e/0/1"];
  ASSERT_EQ(step1.size(), 2u);
  // The two streams are copied by two tasks: their order may vary.
  std::set<std::pair<std::string, std::string>> got;
  // A line that came twice would disappear in the set, which is why the count of 2 is asserted
  // before this.
  for (const auto& l : step1) got.insert({l.stream, l.log});
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{
                     {"stdout", std::string(testsupport::kSampleStep1Line)},
                     {"stderr", "a line on standard error"}}));
  // Indexing the map with a path that was not uploaded inserts an empty list, so this assertion
  // fails cleanly and also guards the `[0]` on the next line.
  ASSERT_EQ(lines["/logs/org-1/job-e2e/1/1"].size(), 1u);
  EXPECT_EQ(lines["/logs/org-1/job-e2e/1/1"][0].log, testsupport::kSampleStep2Line);
  for (const auto& upload : store.Accepted()) {
    EXPECT_EQ(upload.Header("Content-Encoding").value_or(""), "gzip") << upload.path;
  }
  auto confirms = service.Calls(Call::kCompleteStepLogs);
  for (int step : {0, 1}) {
    bool final_seen = false;
    // Gathers over all confirmations, since chunks are confirmed as well: for step 0 it is enough
    // that one call has step 0 and "final" true, wherever it stands in the list. A call without
    // the key counts as not final.
    for (const auto& c : confirms) final_seen |= c.step == step && c.body.value("final", false);
    EXPECT_TRUE(final_seen) << "step " << step;
  }

  // The output file comes back in the completion, Base64.
  auto done = service.Calls(Call::kCompleteJob);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].body.value("result", ""), "RESULT_SUCCESS");
  // Asks for the key to be absent; reading it with a default of "" could not tell an absent
  // message from an empty one.
  EXPECT_FALSE(done[0].body.contains("message"));
  EXPECT_EQ(done[0].body.value("output", ""),
            testsupport::EncodeBase64(testsupport::kSampleJobOutput));
  // Goes over the calls of all kinds, so a call that was refused once fails here even if a later
  // attempt at it was accepted.
  for (const auto& c : service.Calls()) EXPECT_EQ(c.refused, "") << testsupport::CallName(c.call);

  // The double records the completion before it answers: the job is over
  // only once the runner has had the answer.
  ASSERT_TRUE(runner->WaitForOut("Completed job job-e2e with result SUCCESS")) << runner->Out();
  // The signal is sent only when the runner has a poll open at the service, so this is the stop of
  // an idle runner that is waiting for an answer.
  ASSERT_TRUE(service.WaitForHeldPoll(kLong));
  runner->Signal(SIGTERM);
  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0) << exited->err;
  EXPECT_EQ(exited->err, "");
  EXPECT_THAT(exited->out, HasSubstr("msg=\"Received signal: terminated\""));
  EXPECT_THAT(exited->out, HasSubstr("msg=\"Runner stopped gracefully\""));
  EXPECT_THAT(exited->out, Not(HasSubstr("Press Ctrl+C")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".runner.lock"));
  // The job's directory is cleaned up.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "job-e2e"));

  // No token ever reaches the log file or standard output: the job token,
  // the runner tokens of every poll, the registration token.
  const std::string log = e2e::ReadFile(e2e::LogFile(dir));
  // Shows that the right log file was read and has content. On an empty text the checks that no
  // secret occurs in it would pass without meaning anything.
  EXPECT_THAT(log, HasSubstr("Completed job job-e2e with result SUCCESS"));
  std::vector<std::string> secrets{job.job_token(), registration};
  for (const auto& poll : service.Calls(Call::kPoll)) secrets.push_back(poll.bearer);
  // The job token and the registration token make two; the third shows that at least one poll
  // added its bearer.
  ASSERT_GE(secrets.size(), 3u);
  for (const std::string& secret : secrets) {
    // The empty string is found in any text, so an empty entry would make the two checks below
    // fail for a reason that has nothing to do with a leak.
    ASSERT_FALSE(secret.empty());
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(exited->out, Not(HasSubstr(secret)));
  }
}

// Service managers and container images usually carry the proxy in upper
// case: the service's calls and the log uploads go through it. The service
// is named by a host name that never resolves, so a request that reaches it
// came through the proxy.
TEST(Run, CallsAndLogUploadsGoThroughTheUpperCaseProxyOfTheEnvironment) {
  testsupport::TempDir dir;
  testsupport::RecordingProxy proxy;
  testsupport::JobService service({.host_name = "jobs.example.invalid"});
  // Writes the files of a runner that is already registered, under the id runner-1 unless another
  // is passed, so `run` can be started without a `configure` before it.
  testsupport::WriteRegisteredRunner(service, dir);
  service.QueuePoll(PollReply::Job(testsupport::SampleNativeJob(service, "job-proxy")));

  auto runner = e2e::StartRun(dir.str(), {}, {{"HTTP_PROXY", proxy.Url()}});
  ASSERT_TRUE(service.WaitForCalls(Call::kCompleteJob, 1, kLong)) << runner->Out();
  runner->Signal(SIGTERM);
  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0) << exited->err;

  // A plain HTTP request sent through a proxy names the full URL in its request line, so the
  // expected targets need the host and the port the service double listens on.
  const std::string authority = "jobs.example.invalid:" + std::to_string(service.Server().Port());
  std::set<std::string> through;
  for (const auto& r : proxy.Requests()) through.insert(r.method + " " + r.target);
  EXPECT_TRUE(through.contains("POST http://" + authority + "/varn/runners/runner-1:poll"));
  EXPECT_TRUE(through.contains("POST http://" + authority +
                               "/v1/organizations/org-1/varn/jobs/job-proxy:complete"));
  // The loop below only looks at calls that were made. Without this line it would pass even if no
  // log had been uploaded at all. No separate store is set here, so the uploads reach the service
  // double and are among its calls.
  ASSERT_FALSE(service.Calls(Call::kLogUpload).empty());
  for (const auto& c : service.Calls()) {
    EXPECT_EQ(c.refused, "") << testsupport::CallName(c.call);
    // The service sees only the path part of the target; with the authority put before it, it must
    // equal a target the proxy recorded. A call that had gone around the proxy would be missing
    // from `through`.
    EXPECT_TRUE(through.contains(c.http.method + " http://" + authority + c.http.target))
        << c.http.method << " " << c.http.target;
  }
}

// A certificate variable that names nothing usable is said once at start,
// where the operator looks, not only in each failed poll's details.
TEST(Run, UnusableCertificateVariablesAreWarnedOfAtStart) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  // With `skippolling` the runner ends by itself after its start-up, so the test needs no signal
  // and can wait for the exit directly.
  testsupport::WriteRegisteredRunner(service, dir, "runner-1", "skippolling: true\n");
  const std::string missing = dir.str() + "/missing.pem";
  // The configuration file exists but is not a directory, which gives SSL_CERT_DIR another kind of
  // failure, and another message, than the missing file given to SSL_CERT_FILE.
  const std::string file = dir.str() + "/config.yaml";
  auto runner = e2e::StartRun(dir.str(), {}, {{"SSL_CERT_FILE", missing}, {"SSL_CERT_DIR", file}});
  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0) << exited->err;
  EXPECT_THAT(exited->out, HasSubstr("level=warning msg=\"SSL_CERT_FILE names " + missing +
                                     ", which adds no trusted authority: open " + missing +
                                     ": no such file or directory\""));
  EXPECT_THAT(exited->out,
              HasSubstr("level=warning msg=\"SSL_CERT_DIR names " + file +
                        ", which adds no trusted authority: " + file + " is not a directory\""));
}

// A runner started without standard output and error (`>&- 2>&-`, a
// supervisor that closes them): the files it opens would take those numbers
// and receive its console lines, the lock file and the log file among them.
TEST(Run, StartedWithoutStandardStreamsKeepsConsoleLinesOutOfItsFiles) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  // With `sh -c`, the first argument after the script becomes `$0`, here the runner, and the rest
  // become `$@`. The `exec` closes both streams and puts the runner in the shell's place, so the
  // child's process id is the runner's own; the lock file check below relies on that.
  const std::vector<std::string> closed{"/bin/sh", "-c", R"(exec "$0" "$@" >&- 2>&-)", e2e::kExe};
  auto without_streams = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = closed;
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };

  testsupport::ProcessResult configured = testsupport::RunProcess(
      without_streams({"configure", "--token-stdin", "--execution-mode", "native"}),
      {.cwd = dir.str(),
       .env = e2e::RunnerEnv(),
       .stdin_text = testsupport::RegistrationToken(service.Url(), "org-1") + "\n"});
  ASSERT_EQ(configured.exit_status, 0);
  const std::string configure_log = e2e::ReadFile(e2e::LogFile(dir));
  const std::string line = "msg=\"Generating RSA key pair...\"";
  ASSERT_THAT(configure_log, HasSubstr(line));
  // First and last occurrence are the same only if the line is there once. Both searches also
  // agree when it is absent, so its presence has to be asserted before.
  EXPECT_EQ(configure_log.find(line), configure_log.rfind(line)) << "a line written twice";

  testsupport::ChildProcess runner(without_streams({"run"}),
                                   {.cwd = dir.str(), .env = e2e::RunnerEnv(), .stdin_text = ""});
  // There is no standard output to wait on, so the log file has to tell when the runner has
  // started polling.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        return e2e::ReadFile(e2e::LogFile(dir)).find("Starting polling loop") != std::string::npos;
      },
      kLong));
  // The exact content matters: a console line that had landed in the lock file would stand beside
  // the process id.
  EXPECT_EQ(dir.Read(".runner.lock"), std::to_string(runner.Pid()) + "\n");
  runner.Signal(SIGTERM);
  auto exited = runner.Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0);
  // `run` appends to the log that `configure` wrote, so cutting off the length read earlier leaves
  // the lines of this run alone.
  const std::string run_log = e2e::ReadFile(e2e::LogFile(dir)).substr(configure_log.size());
  const std::string stopped = "msg=\"Runner stopped gracefully\"";
  ASSERT_THAT(run_log, HasSubstr(stopped));
  EXPECT_EQ(run_log.find(stopped), run_log.rfind(stopped)) << "a line written twice";
}

TEST(Run, SecondRunnerInTheSameDirectoryIsRefused) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  auto first = e2e::StartRun(dir.str());
  // The second runner may start only when the first is known to hold the directory; started at the
  // same time, either one could win.
  ASSERT_TRUE(first->WaitForOut("Starting polling loop", kLong)) << first->Out() << first->Err();
  const std::string lock_before = dir.Read(".runner.lock");
  EXPECT_EQ(lock_before, std::to_string(first->Pid()) + "\n");

  testsupport::ProcessResult second = e2e::Run({"run"}, dir.str());
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.err,
            "Error: another runner instance is already running in directory: " + dir.str() + "\n");
  EXPECT_FALSE(first->Exited());
  // The refused runner must leave the lock file as it was, still with the first runner's process
  // id and not its own.
  EXPECT_EQ(dir.Read(".runner.lock"), lock_before);

  first->Signal(SIGINT);
  auto exited = first->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0);
  EXPECT_THAT(exited->out, HasSubstr("msg=\"Received signal: interrupt\""));
}

TEST(Run, MissingConfigurationPrintsUsageThenTheLoadError) {
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  // Both spellings lead to an empty directory: the first uses the current directory, the second
  // names another one through the flag.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run"}, {"run", "--working-dir", elsewhere.str()}}) {
    testsupport::ProcessResult r = e2e::Run(args, dir.str());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.err, testing::StartsWith("Usage:\n  " + e2e::kName + " run [flags]"));
    // Start and end are compared and the flag list between them is left open, so a new flag does
    // not break the test. The blank line before "Error:" is part of what is expected.
    EXPECT_THAT(r.err, testing::EndsWith("\n\nError: failed to load configuration: configuration "
                                         "file not found. Run '" +
                                         e2e::kName + " configure' first\n"));
    EXPECT_EQ(r.out, "");
  }
}

// The service ending the runner: the exit status and what is on standard error.
struct StopCase {
  // Also becomes part of the test's name, so it must be unique within the table and hold no spaces
  // or hyphens.
  std::string label;
  // Sets up the service double before the runner starts, so the first poll already meets the
  // scripted answer.
  std::function<void(testsupport::JobService&)> script;
  std::string err;  // standard error exactly
  std::string logged;
};

// googletest finds this overload by the argument's type, so it has to stay in the namespace of
// StopCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class RunStoppedByService : public testing::TestWithParam<StopCase> {};

TEST_P(RunStoppedByService, ExitsWithStatusOne) {
  const StopCase& c = GetParam();
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  // Comes after the runner was registered, since a script may delete that runner, and before the
  // start, so no ordinary poll can slip in first.
  c.script(service);
  auto runner = e2e::StartRun(dir.str());
  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited) << runner->Out();
  EXPECT_EQ(exited->exit_status, 1);
  EXPECT_EQ(exited->err, c.err);
  EXPECT_THAT(exited->out, HasSubstr(c.logged));
  EXPECT_THAT(exited->out, Not(HasSubstr("Runner stopped gracefully")));
  // The lock file has to go on this way out too, though the status is 1 and the graceful line is
  // not logged.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".runner.lock"));
}

// All three cases end with status 1, but only the rejected poll puts an error on standard error.
// An unknown or deleted runner is told in the log alone, and `err` is empty there.
INSTANTIATE_TEST_SUITE_P(
    Table, RunStoppedByService,
    testing::Values(
        StopCase{"runner_unknown", [](testsupport::JobService& s) { s.DeleteRunner("runner-1"); },
                 "", "msg=\"Runner does not exist on server, stopping polling\""},
        StopCase{
            "runner_deleted_message",
            [](testsupport::JobService& s) { s.QueuePoll(PollReply::Cancel("runner_deleted")); },
            "", "msg=\"Runner has been deleted, stopping polling loop\""},
        StopCase{
            "poll_forbidden",
            [](testsupport::JobService& s) {
              // The runner repeats this body in two forms: as it came on standard error, and with
              // its quotes escaped inside the quoted msg field of the log.
              s.QueueReply(Call::kPoll,
                           HttpReply{.status = 403, .body = R"({"message":"runner disabled"})"});
            },
            "Error: runner rejected by server: server rejected request: "
            "{\"message\":\"runner disabled\"}\n",
            "msg=\"Server rejected poll request: {\\\"message\\\":\\\"runner disabled\\\"}\""}),
    [](const testing::TestParamInfo<StopCase>& info) { return info.param.label; });

// What `run` builds gets the configuration as validation left it: the
// client the service's address without the "/" an operator left at its
// end, the job's executor the working directory.
TEST(Run, WhatItBuildsGetsTheValidatedConfiguration) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  // Edits the configuration that was just written, so it must follow the registration and come
  // before the start.
  e2e::AddSlashToServer(dir, service.Url());
  service.QueuePoll(
      PollReply::Job(testsupport::ShellJob(service, "job-s", "pwd -P > \"$TOLLMARSH_OUTPUT\"")));
  auto runner = e2e::StartRun(dir.str());
  ASSERT_TRUE(service.WaitForCalls(Call::kCompleteJob, 1, kLong)) << runner->Out();
  for (const auto& c : service.Calls()) EXPECT_EQ(c.refused, "") << c.http.path;
  // With the slash left in, the path would begin with "//varn".
  EXPECT_EQ(service.Calls(Call::kPoll).front().http.path, "/varn/runners/runner-1:poll");
  // `pwd -P` prints the path with symbolic links resolved, so the expected one is made canonical
  // as well; the temporary directory may lie behind a link. The job runs in a directory named
  // after it, and the newline is the one `pwd` prints.
  EXPECT_EQ(
      service.Calls(Call::kCompleteJob)[0].body.value("output", ""),
      testsupport::EncodeBase64(std::filesystem::canonical(dir.path()).string() + "/job-s\n"));
  runner->Signal(SIGTERM);
  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0) << exited->err;
}

TEST(Run, CancelledJobStopsItsProcessAndIsNotReported) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  service.QueuePoll(PollReply::Job(SleepingJob(service, dir, "job-c")));
  auto runner = e2e::StartRun(dir.str());
  const pid_t step = WaitForStepPid(dir);
  ASSERT_GT(step, 0) << runner->Out();
  // Signal 0 sends nothing and only asks whether the process exists. Seeing it alive here gives
  // the same question after the cancellation its meaning.
  ASSERT_EQ(kill(step, 0), 0);

  // Queued only when the step is known to run, so the cancellation meets a live process and not a
  // job that is still starting.
  service.QueuePoll(PollReply::Cancel("cancelled by user"));
  ASSERT_TRUE(runner->WaitForOut("Cancelled job job-c finished", kLong)) << runner->Out();
  EXPECT_THAT(runner->Out(), HasSubstr("msg=\"Cancelling current job job-c (reason: cancelled by "
                                       "user)\""));
  // The step's process is gone (killed and reaped by the runner).
  EXPECT_NE(kill(step, 0), 0);
  // ESRCH means there is no such process, where EPERM would mean one that may not be signalled. A
  // killed child that was not yet waited for would still be found. `errno` must be read before
  // another call can change it.
  EXPECT_EQ(errno, ESRCH);
  EXPECT_THAT(Steps(service.Calls(Call::kStartStep)), testing::ElementsAre(0));
  EXPECT_TRUE(service.Calls(Call::kCompleteStep).empty());
  EXPECT_TRUE(service.Calls(Call::kCompleteJob).empty());

  // The runner goes on polling, idle again (no job token in its polls).
  const size_t polls = service.Calls(Call::kPoll).size();
  // Asks for one poll more than were counted after the job had ended, so the poll looked at next
  // is not one from the time of the job.
  ASSERT_TRUE(service.WaitForCalls(Call::kPoll, polls + 1, kLong));
  EXPECT_EQ(service.Calls(Call::kPoll).back().body.value("current_job_token", ""), "");
  runner->Signal(SIGTERM);
  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0);
}

TEST(Run, SigtermDuringAJobStopsWithoutReportingIt) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir, "runner-1", "log_settings:\n    level: debug\n");
  service.QueuePoll(PollReply::Job(SleepingJob(service, dir, "job-s")));
  // The flag says info while the file says debug; the last two checks of the test need this
  // difference.
  auto runner = e2e::StartRun(dir.str(), {"--log-level", "info"});
  // Makes sure that a step is really interrupted. If the signal came before the job had started,
  // the checks that nothing was reported would hold anyway.
  ASSERT_GT(WaitForStepPid(dir), 0) << runner->Out();
  runner->Signal(SIGTERM);
  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0) << exited->out;
  EXPECT_THAT(exited->out, HasSubstr("msg=\"Runner stopped gracefully\""));
  // Neither the interrupted step nor the job is reported; the job's
  // directory was cleaned up before the runner ended.
  EXPECT_TRUE(service.Calls(Call::kCompleteStep).empty());
  EXPECT_TRUE(service.Calls(Call::kCompleteJob).empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "job-s"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".runner.lock"));
  // --log-level info overrode the file's debug for this run only.
  EXPECT_THAT(exited->out, Not(HasSubstr("level=debug")));
  EXPECT_THAT(dir.Read("config.yaml"), HasSubstr("level: debug"));
}

// Operators restart runners when the service is unwell: a job whose steps
// have all run keeps its result through a stop that comes while the
// service answers its completion with 503.
TEST(Run, SigtermWhileAFinishedJobsResultIsRetriedStillDeliversIt) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  auto gate = std::make_shared<testsupport::Gate>();
  // Only the first completion gets this answer, and the gate keeps it back until the test opens
  // it; the next attempt gets the double's normal 200.
  service.QueueReply(Call::kCompleteJob, HttpReply{.status = 503, .hold = gate});
  service.QueuePoll(PollReply::Job(service.NewAssignment("job-t", 1)));
  auto runner = e2e::StartRun(dir.str());
  ASSERT_TRUE(gate->WaitForWaiting(1, kLong)) << runner->Out();
  runner->Signal(SIGTERM);
  // The answer is let go only after the runner has logged the signal. That fixes the order: the
  // runner already knows it must stop when the 503 arrives, and has to decide then whether to try
  // again.
  ASSERT_TRUE(runner->WaitForOut("Received signal: terminated", kLong)) << runner->Out();
  gate->Release();

  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0) << exited->out;
  auto done = service.Calls(Call::kCompleteJob);
  // Exactly two: the attempt answered with 503 and the one that delivered the result.
  ASSERT_EQ(done.size(), 2u) << exited->out;
  EXPECT_EQ(done[0].status, 503);
  EXPECT_EQ(done[1].status, 200);
  EXPECT_EQ(done[1].body.value("result", ""), "RESULT_SUCCESS");
  EXPECT_THAT(exited->out, HasSubstr("msg=\"Completed job job-t with result SUCCESS\""));
  EXPECT_THAT(exited->out, HasSubstr("msg=\"Runner stopped gracefully\""));
  EXPECT_THAT(exited->out, Not(HasSubstr("skipping")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".runner.lock"));
}

// Start-up outcomes that need no job: the configuration decides.
struct StartCase {
  std::string label;
  std::string extra_yaml;  // appended to config.yaml; {{dir}} the working directory
  std::vector<std::string> args;
  int status;
  std::string err_prefix;  // standard error starts with this ("" = empty)
  std::vector<std::string> logged;
  // Compared as written: {{dir}} is not replaced in these, unlike in the YAML, the error prefix
  // and the logged lines.
  std::vector<std::string> never;  // must not appear on standard output
  // Runs after the runner's files are written and before the start, so it can overwrite one of
  // them. Left empty, it is skipped.
  std::function<void(const testsupport::TempDir&)> prepare = {};
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.label; }

class RunStarts : public testing::TestWithParam<StartCase> {};

TEST_P(RunStarts, AsConfigured) {
  const StartCase& c = GetParam();
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir, "runner-1",
                                     e2e::ReplaceAll(c.extra_yaml, "{{dir}}", dir.str()));
  if (c.prepare) c.prepare(dir);
  std::vector<std::string> args{"run"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  testsupport::ProcessResult r = e2e::Run(args, dir.str());
  EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
  const std::string prefix = e2e::ReplaceAll(c.err_prefix, "{{dir}}", dir.str());
  // Empty needs its own branch, since any text starts with the empty string and the prefix check
  // would accept whatever was printed.
  if (prefix.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_THAT(r.err, testing::StartsWith(prefix));
    // A single newline means a single line: the prefix check alone would let a usage text follow
    // the error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "no usage: " << r.err;
  }
  for (const std::string& line : c.logged) {
    EXPECT_THAT(r.out, HasSubstr(e2e::ReplaceAll(line, "{{dir}}", dir.str())));
  }
  for (const std::string& text : c.never) EXPECT_THAT(r.out, Not(HasSubstr(text)));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".runner.lock"));
  // No case in the table gets as far as polling, the one that exits with 0 included.
  EXPECT_TRUE(service.Calls(Call::kPoll).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunStarts,
    testing::Values(StartCase{"skip_polling",
                              "skippolling: true\ntoken: left-over-registration-token\n",
                              {"--log-level", "debug"},
                              0,
                              "",
                              {"msg=\"Starting Tollmarsh Vanto Varn Runner dev...\"",
                               "msg=\"Loaded configuration: from {{dir}}\"",
                               "msg=\"Runner ID: runner-1\"",
                               "msg=\"loaded configuration: {Server:http://127.0.0.1:",
                               " Token:<redacted> PrivateKeyPath:{{dir}}/varn-runner.key ",
                               "msg=\"  Using private key: {{dir}}/varn-runner.key\"",
                               "msg=\"Polling loop is skipped (for testing purposes)\""},
                              {"left-over-registration-token", "Runner stopped gracefully"}},
                    StartCase{"engine_not_answering",
                              "container_runtime:\n    socket_path: {{dir}}/engine.sock\n"
                              "execution_modes:\n    - docker\n",
                              {},
                              1,
                              "Error: docker daemon not reachable at {{dir}}/engine.sock: ",
                              {},
                              {"Docker client connected"}},
                    StartCase{"engine_unix_address",
                              "container_runtime:\n    socket_path: unix://{{dir}}/engine.sock\n"
                              "execution_modes:\n    - docker\n",
                              {},
                              1,
                              "Error: docker daemon not reachable at {{dir}}/engine.sock: ",
                              {},
                              {}},
                    StartCase{"bad_private_key",
                              "",
                              {},
                              1,
                              "Error: failed to load auth: failed to load private key: ",
                              {},
                              {},
                              [](const testsupport::TempDir& d) {
                                // Replaces the key that the registration wrote, so the file is
                                // there and readable but its content cannot be parsed.
                                d.Write("varn-runner.key", "not a key\n");
                              }}),
    [](const testing::TestParamInfo<StartCase>& info) { return info.param.label; });

}  // namespace
