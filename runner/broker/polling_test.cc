/*
 * Runs a broker client's polling loop against a scripted service and checks what the loop logs,
 * sleeps, sends and returns. Tests queue poll replies, run StartPolling either inline or on a Loop
 * task, and mostly end it with a "runner_deleted" cancel, which makes StartPolling return
 * ErrRunnerDoesNotExist. With a Loop the order matters: set up the handler, start the loop, wait
 * for the event of interest, queue the final cancel or cancel the context, join, and then inspect
 * the recorded calls. The handler and the loop are used from several threads, so their state sits
 * behind mutexes. Backoff runs on a fake clock and is read from its list of sleeps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "core/clock.h"
#include "core/sync.h"
#include "runner/broker/client.h"
#include "runner/broker/errors.h"
#include "runner/output/step_output.h"
#include "testsupport/base64.h"
#include "testsupport/broker_rig.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/log_capture.h"
#include "testsupport/object_store.h"

namespace runner::broker {
namespace {

using testsupport::BrokerRig;

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testsupport::Call;
using testsupport::HttpReply;
using testsupport::PollReply;

// A job handler the test drives: each job runs `body` with the job's work
// context (or `reporting_body` with both of its contexts), and the handler
// keeps what it saw.
class ScriptedHandler : public JobHandler {
 public:
  using Body =
      std::function<core::Status(const core::Context&, const api::varn::VarnRunnerAssignedJob&,
                                 const std::shared_ptr<JobClient>&)>;
  using ReportingBody =
      std::function<core::Status(const JobContext&, const std::shared_ptr<JobClient>&)>;
  // HandleJob reads both functions without taking mu_, so set them before the loop starts. If both
  // are set, reporting_body wins; if neither is, the job succeeds at once.
  Body body;
  ReportingBody reporting_body;

  // Records the start, runs the body with mu_ released, then records the end. Holding the lock
  // across the body would deadlock a body that calls back into the handler, as the replacement
  // test does with WaitStarted.
  core::Status HandleJob(const JobContext& ctx, const api::varn::VarnRunnerAssignedJob& assignment,
                         std::shared_ptr<JobClient> client) override {
    {
      std::lock_guard lock(mu_);
      started_.push_back(assignment.job().id());
      running_++;
    }
    cv_.notify_all();
    core::Status s = reporting_body ? reporting_body(ctx, client)
                     : body         ? body(ctx.work, assignment, client)
                                    : core::Ok();
    {
      std::lock_guard lock(mu_);
      // Both changes happen under one lock, so a test that finds the job in Finished() no longer
      // sees it counted in Running(). This marks the end of the body, not of the client's own work
      // on the job: tests that need the latter wait for IsIdle as well.
      running_--;
      finished_.push_back(assignment.job().id());
    }
    cv_.notify_all();
    return s;
  }

  // `n` counts starts since the handler was built, not jobs running now: after job-1 has finished
  // and job-2 has begun, WaitStarted(2) holds. The timeout is a parameter because one test expects
  // the start not to come and can't spend 30 seconds on that.
  bool WaitStarted(size_t n, std::chrono::nanoseconds timeout = seconds(30)) {
    std::unique_lock lock(mu_);
    return testsupport::WaitFor(cv_, lock, timeout, [&] { return started_.size() >= n; });
  }
  // Cumulative like WaitStarted. Jobs that never reach the handler are not counted, so a job whose
  // task failed to start must be left out of `n`.
  bool WaitFinished(size_t n) {
    std::unique_lock lock(mu_);
    return testsupport::WaitFor(cv_, lock, seconds(30), [&] { return finished_.size() >= n; });
  }
  int Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  // Returns a copy, so the caller can look through it while further jobs append to the list.
  std::vector<std::string> Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::string> Finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  // Guards running_, started_ and finished_; mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::vector<std::string> started_, finished_;
};

// A job that runs until its context ends.
core::Status RunUntilCancelled(const core::Context& ctx, const api::varn::VarnRunnerAssignedJob&,
                               const std::shared_ptr<JobClient>&) {
  // Blocks the job's thread until the context ends. The next line dereferences Err(), which relies
  // on the context having ended by then.
  ctx.Wait();
  // The context's error is wrapped, so the cause stays beneath the added text.
  return core::Fail(core::Wrap(*ctx.Err(), "step interrupted"));
}

// The polling loop on its own task.
class Loop {
 public:
  // Keeps references to the client and the handler, so both must outlive the Loop. Tests declare
  // them first, which makes the Loop's destructor join the task before they go away.
  Loop(Client& client, JobHandler& handler, core::Context parent = core::Context::Background())
      : ctx_(core::WithCancel(parent)) {
    // The lambda holds `this`, so a Loop has to stay where it was built; the test that needs a
    // late start uses optional::emplace for that reason.
    auto poll = [this, &client, &handler] {
      core::Status result = client.StartPolling(ctx_.ctx, handler);
      std::lock_guard lock(mu_);
      // The result is stored before done_ is set, under the same lock, so whoever sees done_ true
      // also finds the result in place.
      result_ = std::move(result);
      done_ = true;
      returned_.notify_all();
    };
    // Started last, in the constructor's body, when the mutex, condition variable and result that
    // the lambda uses have been initialised. value() turns a failure to start the thread into a
    // failed construction.
    task_ = core::Task::Start(poll).value();
  }
  // Cancels before joining, since a loop that is still polling would otherwise keep the join
  // waiting. This lets a test leave early through a failed ASSERT without hanging. After an
  // explicit Join() the task is joined a second time here, so Task::Join has to accept that.
  ~Loop() {
    ctx_.cancel();
    task_.Join();
  }
  void Cancel() { ctx_.cancel(); }
  // Doesn't cancel: queue a "runner_deleted" reply or call Cancel() first, or this blocks for as
  // long as the loop polls. Reading result_ without the lock is fine because the join comes after
  // the task's write.
  core::Status Join() {
    task_.Join();
    return result_;
  }
  bool Done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  // True once StartPolling has returned, false when `timeout` passes first.
  bool WaitReturned(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mu_);
    return testsupport::WaitFor(returned_, lock, timeout, [&] { return done_; });
  }

 private:
  // The loop's own context, derived from `parent`: cancelling it ends this loop and leaves the
  // parent alone.
  core::CancelableContext ctx_;
  mutable std::mutex mu_;
  mutable std::condition_variable returned_;
  core::Status result_;
  bool done_ = false;
  core::Task task_;
};

// The claims of a runner token (null when it has none).
nlohmann::json TokenClaims(const std::string& token) {
  // Takes the text between the first two dots, the payload of a JWT: for "h.p.s" begin is 2 and
  // end is 3. Without a dot, npos + 1 wraps to 0 and the whole string is taken.
  const size_t begin = token.find('.') + 1;
  const size_t end = token.find('.', begin);
  // Text that can't be decoded becomes an empty string, and the last argument turns parse
  // exceptions off, so a malformed token doesn't throw here.
  return nlohmann::json::parse(
      testsupport::DecodeBase64(token.substr(begin, end - begin), testsupport::Base64Form::kRawUrl)
          .value_or(""),
      nullptr, false);
}

// Counts the polls' tokens the client has ready ahead of their polls.
class TokensAhead {
 public:
  // The hook holds `this` and may run on the client's threads. Create this before the Loop, so
  // that the first signature is counted and the object is still there until the loop has been
  // joined.
  explicit TokensAhead(Client& client) {
    client.SetTokenAheadHookForTest([this] {
      std::lock_guard lock(mu_);
      ++ready_;
      changed_.notify_all();
    });
  }
  // Until `n` have been ready.
  bool Wait(size_t n) {
    // `n` is the total signalled so far, not the number of tokens waiting now: with one token
    // ahead per poll, n = 2 means that the token for the third poll is ready.
    std::unique_lock lock(mu_);
    return testsupport::WaitFor(changed_, lock, testsupport::kEventuallyTimeout,
                                [&] { return ready_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  size_t ready_ = 0;
};

// Gives each test its own service, client, clock and log capture. Tests that need other rig
// options, or one rig per table row, build a local rig and leave rig_ idle.
class PollingTest : public testing::Test {
 protected:
  std::vector<testsupport::RecordedCall> Polls() const { return rig_.service->Calls(Call::kPoll); }
  // The service got one job report, job-1's, errored with `message`, and the
  // loop logged the failure once.
  void ExpectOnlyJob1ReportedErrored(const std::string& message) {
    // Demanding exactly one call also rules out a repeated report. A failed ASSERT leaves this
    // helper but not the test that called it.
    auto done = rig_.service->Calls(Call::kCompleteJob);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].body, nlohmann::json({{"organization_id", "org-1"},
                                            {"job_id", "job-1"},
                                            {"result", "RESULT_ERRORED"},
                                            {"message", message}}));
    EXPECT_EQ(logs_.Count("Failed to handle job job_id=job-1"), 1);
  }

  // The order of these members matters: rig_ is built with clock_, so the clock must come first
  // and be destroyed later, and the log capture is in place before either of them.
  testsupport::LogCapture logs_;
  testsupport::FakeClock clock_;
  BrokerRig rig_{{}, clock_};
  ScriptedHandler handler_;
};

// Queues one failing reply and then a deletion for each row. A loop that retries reaches the
// deletion on its second poll; a loop that stops leaves it in the queue. Both ways StartPolling
// returns, so it can run on the test's own thread.
TEST_F(PollingTest, StopAndRetryTable) {
  struct Case {
    int status;
    std::string body;
    bool stops;
    std::string log;  // the line the loop writes
  };
  // A 404 is final when its body carries this error. The table also has a 404 with plain text,
  // which is retried like a server error, so the status alone doesn't decide.
  const std::string gone = R"({"code":"not_found","message":"runner does not exist"})";
  // The retried rows include 401, 408 and 429 although they are 4xx codes, and 201 although it is
  // a 2xx code. Of the statuses here, 400, 403 and 409 stop the loop whatever the reply says.
  const std::vector<Case> cases = {
      {401, "token expired", false, "Poll failed, retrying in 1s"},
      {408, "request timeout", false, "Poll failed, retrying in 1s"},
      {429, "slow down", false, "Poll failed, retrying in 1s"},
      {500, "boom", false, "Poll failed, retrying in 1s"},
      {404, "no route", false, "Poll failed, retrying in 1s"},
      {201, "{}", false, "Poll failed, retrying in 1s"},
      {403, "forbidden", true, "Server rejected poll request: forbidden"},
      {400, "bad request", true, "Server rejected poll request: bad request"},
      {409, "conflict", true, "Server rejected poll request: conflict"},
      {404, gone, true, "Runner does not exist on server, stopping polling"},
  };
  // The capture, clock and rig are new for each row, so the counts below start from zero. The
  // shared handler_ is harmless because no row hands out a job.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    testsupport::LogCapture logs;
    testsupport::FakeClock clock;
    BrokerRig rig({}, clock);
    rig.service->QueuePoll(PollReply::Http({.status = c.status, .body = c.body}));
    rig.service->QueuePoll(PollReply::Cancel("runner_deleted"));
    auto result = rig.client->StartPolling(core::Context::Background(), handler_);
    ASSERT_FALSE(result);
    EXPECT_EQ(logs.Count(c.log), 1) << logs.Text();
    // A retried row makes two polls with one sleep between them, and the error returned comes from
    // the deletion, not from the failure under test.
    if (!c.stops) {
      EXPECT_TRUE(result.error().Is(ErrRunnerDoesNotExist()));
      EXPECT_EQ(rig.service->Calls(Call::kPoll).size(), 2u);
      EXPECT_EQ(clock.Sleeps().size(), 1u);
      EXPECT_EQ(logs.Count("Poll failure details"), 1);
      continue;
    }
    // A stopping row makes one poll and doesn't sleep: the deletion that is still queued was not
    // fetched.
    EXPECT_EQ(rig.service->Calls(Call::kPoll).size(), 1u);
    EXPECT_TRUE(clock.Sleeps().empty());
    // Callers can tell the two stops apart by error kind: a missing runner keeps the server's own
    // message, while other rejections put a prefix before the reply's body.
    if (c.body == gone) {
      EXPECT_TRUE(result.error().Is(ErrRunnerDoesNotExist()));
      EXPECT_EQ(result.error().Message(), "runner does not exist");
    } else {
      EXPECT_TRUE(result.error().Is(ErrServerRejected()));
      EXPECT_EQ(result.error().Message(), "server rejected request: " + c.body);
    }
  }
}

TEST_F(PollingTest, BackoffDoublesToAMinuteAndResetsAfterASuccess) {
  // Eight failures take the wait through 1, 2, 4, 8, 16 and 32 seconds; the next doubling, 64, is
  // cut to 60, and the eighth wait stays there.
  for (int i = 0; i < 8; ++i) rig_.service->QueuePoll(PollReply::Http({.status = 500}));
  // One answered poll resets the wait even though it brought no work, so the 503 that follows
  // waits one second and the cut-off reply two.
  rig_.service->QueuePoll(PollReply::NoWork());
  rig_.service->QueuePoll(PollReply::Http({.status = 503}));
  // A reply cut off in transit is a failure too.
  rig_.service->QueuePoll(
      PollReply::Http({.status = 200, .body = R"({"cancel":"x"})", .truncate_at = 3}));
  // Ends the run without another sleep, which leaves ten waits for ten failures.
  rig_.service->QueuePoll(PollReply::Cancel("runner_deleted"));
  auto result = rig_.client->StartPolling(core::Context::Background(), handler_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrRunnerDoesNotExist()));

  std::vector<std::chrono::nanoseconds> want;
  // Compared as an exact list, so an extra sleep after the answered poll would fail too.
  for (int s : {1, 2, 4, 8, 16, 32, 60, 60, 1, 2}) want.push_back(seconds(s));
  EXPECT_EQ(clock_.Sleeps(), want);
  std::vector<std::string> lines;
  for (const auto& l : logs_.Lines()) {
    // The text searched for is 25 characters long, so the duration begins at at + 25 and runs to
    // the next blank or quote. A minute is printed as "1m0s", not "60s".
    auto at = l.find("Poll failed, retrying in ");
    if (at != std::string::npos)
      lines.push_back(l.substr(at + 25, l.find_first_of(" \"", at + 25) - at - 25));
  }
  EXPECT_THAT(lines, testing::ElementsAre("1s", "2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s",
                                          "1s", "2s"));
}

// The loop sleeps the spread wait, not the nominal one, and its line names
// the wait it takes.
TEST_F(PollingTest, TheLoopWaitsAndNamesTheSpreadWait) {
  // A draw r scales the nominal wait by 0.8 + 0.4r, so waits stay within a fifth of it: 0 gives
  // 0.8, 0.5 leaves it unchanged.
  testsupport::FixedRandom random({0.0, 0.25, 0.75, 0.5});
  rig_.client->SetRandomForTest(random);
  for (int i = 0; i < 4; ++i) rig_.service->QueuePoll(PollReply::Http({.status = 503}));
  rig_.service->QueuePoll(PollReply::Cancel("runner_deleted"));
  ASSERT_FALSE(rig_.client->StartPolling(core::Context::Background(), handler_));

  // Worked out: 1s × 0.8 = 800ms, 2s × 0.9 = 1.8s, 4s × 1.1 = 4.4s and 8s × 1.0 = 8s. The doubling
  // goes on from the nominal wait, not from the spread one, or errors would build up from step to
  // step.
  EXPECT_EQ(clock_.Sleeps(),
            (std::vector<std::chrono::nanoseconds>{milliseconds(800), milliseconds(1800),
                                                   milliseconds(4400), seconds(8)}));
  for (const char* wait : {"800ms", "1.8s", "4.4s", "8s"}) {
    // The closing quote pins the end of the duration, so a longer one that starts with the same
    // characters doesn't match.
    EXPECT_EQ(logs_.Count("Poll failed, retrying in " + std::string(wait) + "\""), 1)
        << wait << "\n"
        << logs_.Text();
  }
}

// Each poll goes out with a token signed while the poll before it was
// held. The service takes it by its own clock however late in that hold
// the poll was answered, it has the margin left, and idle polling costs a
// signature a poll, as when every poll signed its own.
TEST_F(PollingTest, TokensSignedAheadAreValidWhenTheirPollGoesOut) {
  // With a ten-minute hold, a poll is answered when the test queues a reply, not by the service
  // giving up first. The rig shares clock_, so the test decides what time the tokens are signed
  // at.
  BrokerRig rig({.poll_hold = std::chrono::minutes(10)}, clock_);
  TokensAhead ahead(*rig.client);
  Loop loop(*rig.client, handler_);
  const core::WallTime start = clock_.WallNow();
  // One second short of the client's own poll timeout, so that the next token has aged nearly as
  // long as a single hold allows.
  const std::chrono::nanoseconds hold = kPollTimeout - seconds(1);  // answered late
  constexpr size_t kHeld = 4;
  for (size_t i = 0; i < kHeld; ++i) {
    // The request count shows that this is the new poll and not the one before; HeldPolls shows
    // that it has been parked and can be answered.
    ASSERT_TRUE(testsupport::Eventually([&] {
      return rig.service->Server().Requests().size() == i + 1 && rig.service->HeldPolls() == 1;
    }));
    // Must come before the clock moves: a token signed after the advance would carry the later
    // time and hide the ageing that this test is about.
    ASSERT_TRUE(ahead.Wait(i + 1)) << "the next poll's token, signed as this one went out";
    // Advanced before the reply is queued, so the next poll goes out at the later time.
    clock_.Advance(hold);
    rig.service->QueuePoll(PollReply::NoWork());
  }
  ASSERT_TRUE(rig.service->Server().WaitForRequests(kHeld + 1));
  // The last poll also has a token signed behind it. Waiting for that one makes the signature
  // count at the end exact.
  ASSERT_TRUE(ahead.Wait(kHeld + 1));
  rig.service->QueuePoll(PollReply::Cancel("runner_deleted"));
  EXPECT_TRUE(loop.Join().error().Is(ErrRunnerDoesNotExist()));

  const auto polls = rig.service->Calls(Call::kPoll);
  ASSERT_EQ(polls.size(), kHeld + 1);
  // Poll i goes out at start + i × hold, and its token dates from start + (i - 1) × hold. Poll 2,
  // for example, carries the token signed when poll 1 went out. Times are floored because the
  // claims hold whole seconds.
  for (size_t i = 0; i < polls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(polls[i].refused, "");
    const nlohmann::json claims = TokenClaims(polls[i].bearer);
    const auto sent = std::chrono::floor<seconds>(start + i * hold);
    EXPECT_GE(seconds(claims.value("exp", int64_t{0})) - sent.time_since_epoch(), kPollTokenMargin);
    // The first poll has no poll before it during which its token could have been signed.
    if (i > 0) {
      EXPECT_EQ(seconds(claims.value("iat", int64_t{0})), (sent - hold).time_since_epoch())
          << "signed as the poll before went out";
    }
  }
  // Five polls and the token waiting for a sixth make six signatures.
  EXPECT_EQ(rig.client->RunnerTokensSignedForTest(), polls.size() + 1)
      << "one a poll, and the one ahead";
}

// The poll that follows a job's hand-out goes out with the token signed
// while the poll before it was held: no signature of the polling thread's
// runs beside the job's start.
TEST_F(PollingTest, ThePollAfterAHandOutGoesOutWithoutSigning) {
  BrokerRig rig({.poll_hold = std::chrono::minutes(10)}, clock_);
  TokensAhead ahead(*rig.client);
  Loop loop(*rig.client, handler_);
  ASSERT_TRUE(rig.service->WaitForHeldPoll());
  ASSERT_TRUE(ahead.Wait(1)) << "the second poll's token, signed ahead";
  // Read before the clock moves on by ten seconds. That gap is what tells a token signed ahead
  // from one signed when the second poll was sent.
  const auto signed_ahead_at = std::chrono::floor<seconds>(clock_.WallNow());
  clock_.Advance(seconds(10));
  rig.service->QueuePoll(PollReply::Job(rig.service->NewAssignment("job-1", 1)));
  // The job has to be running before the second poll is looked at, since the claim concerns the
  // poll that goes out beside a job's start.
  ASSERT_TRUE(handler_.WaitStarted(1));
  ASSERT_TRUE(rig.service->Server().WaitForRequests(2));
  ASSERT_TRUE(ahead.Wait(2));
  rig.service->QueuePoll(PollReply::Cancel("runner_deleted"));
  EXPECT_TRUE(loop.Join().error().Is(ErrRunnerDoesNotExist()));

  const auto polls = rig.service->Calls(Call::kPoll);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[1].refused, "");
  EXPECT_EQ(TokenClaims(polls[1].bearer).value("iat", int64_t{0}),
            signed_ahead_at.time_since_epoch().count());
  // Two polls went out, and the token for a third was ready when the deletion arrived.
  EXPECT_EQ(rig.client->RunnerTokensSignedForTest(), 3u) << "one a poll, and the one ahead";
}

// Every poll the service answered, whatever it carries, and no failed one.
TEST_F(PollingTest, PolledCallbackAfterEachAnsweredPoll) {
  int answered = 0;
  rig_.client->SetPolledCallback([&] { ++answered; });
  rig_.service->QueuePoll(PollReply::Http({.status = 500}));
  rig_.service->QueuePoll(PollReply::NoWork());
  rig_.service->QueuePoll(PollReply::Http({.status = 503}));
  rig_.service->QueuePoll(PollReply::Json("{}"));
  rig_.service->QueuePoll(PollReply::Cancel("runner_deleted"));
  auto result = rig_.client->StartPolling(core::Context::Background(), handler_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrRunnerDoesNotExist()));
  // The no-work reply, the empty object and the deletion count; the 500 and the 503 don't. The
  // callback thus runs even for the reply that ends the loop.
  EXPECT_EQ(answered, 3);
}

// Once for each job, after its handler returned, and never for a poll
// without one.
TEST_F(PollingTest, JobEndedCallbackOnceForEachJobAfterItsHandler) {
  // Atomics, because the test reads `ended` while the loop is still running and the job's body
  // runs on another thread.
  std::atomic<int> ended{0};
  std::atomic<bool> handler_returned{false};
  std::atomic<bool> before_handler{false};
  rig_.client->SetJobEndedCallback([&] {
    // Latches a callback that came too early, which the final count alone would not show.
    if (!handler_returned) before_handler = true;
    ++ended;
  });
  handler_.body = [&](const core::Context&, const api::varn::VarnRunnerAssignedJob&,
                      const std::shared_ptr<JobClient>&) -> core::Status {
    // Set as the last act before returning, the closest that the body can come to marking its own
    // return. The failure returned next shows that a failed job gets the callback too.
    handler_returned = true;
    return core::Fail("the job's own failure");
  };
  rig_.service->QueuePoll(PollReply::NoWork());
  rig_.service->QueuePoll(PollReply::Job(rig_.service->NewAssignment("job-1", 1)));
  Loop loop(*rig_.client, handler_);
  ASSERT_TRUE(handler_.WaitFinished(1));
  // WaitFinished is satisfied inside the handler, before the client has got its status back, so
  // the callback may still be to come and has to be polled for.
  ASSERT_TRUE(testsupport::Eventually([&] { return ended.load() == 1; }));
  rig_.service->QueuePoll(PollReply::Cancel("runner_deleted"));
  EXPECT_TRUE(loop.Join().error().Is(ErrRunnerDoesNotExist()));
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(before_handler);
}

TEST_F(PollingTest, ConnectionRestoredOnceAcrossAFailureRun) {
  // The second 500 is still an answer from the server, so the connection counts as restored there.
  // The two successes after it must not log the line again.
  rig_.service->QueuePoll(PollReply::Http({.status = 500}));
  rig_.service->QueuePoll(PollReply::Http({.status = 500}));
  rig_.service->QueuePoll(PollReply::NoWork());
  rig_.service->QueuePoll(PollReply::NoWork());
  rig_.service->QueuePoll(PollReply::Cancel("runner_deleted"));
  ASSERT_FALSE(rig_.client->StartPolling(core::Context::Background(), handler_));
  EXPECT_EQ(logs_.Count("Connection to server restored"), 1) << logs_.Text();

  // It comes with the first poll after the first failure, before that
  // poll's own reply.
  auto lines = logs_.Lines();
  auto first_fail = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Poll failed") != std::string::npos;
  });
  auto restored = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Connection to server restored") != std::string::npos;
  });
  // Starts one line past the first failure, or the search would find that same line again.
  auto second_fail = std::find_if(std::next(first_fail), lines.end(), [](const std::string& l) {
    return l.find("Poll failed") != std::string::npos;
  });
  // Iterators into one vector compare by position, so this checks the order failure, restored,
  // failure.
  EXPECT_LT(first_fail, restored);
  EXPECT_LT(restored, second_fail);
}

TEST_F(PollingTest, CurrentJobTokenWhileTheJobRunsAndNotAfter) {
  auto assignment = rig_.service->NewAssignment("job-1", 1);
  // Keeps the job running until the test lets go, so that polls during the job and polls after it
  // can be told apart.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  handler_.body = [&](const core::Context& ctx, const api::varn::VarnRunnerAssignedJob&,
                      const std::shared_ptr<JobClient>& jc) -> core::Status {
    // Goes through a whole job: step started, step completed, job completed. A failing call
    // returns early and would show up below as a missing report.
    if (auto s = jc->StartStep(ctx, 0); !s) return s;
    released.wait();
    if (auto s = jc->CompleteStep(ctx, 0, api::varn::RESULT_SUCCESS); !s) return s;
    return jc->CompleteJob(ctx, api::varn::RESULT_SUCCESS, std::nullopt, "out");
  };
  rig_.service->QueuePoll(PollReply::Job(assignment));
  Loop loop(*rig_.client, handler_);
  ASSERT_TRUE(handler_.WaitStarted(1));
  // Counted once the job has started, so the two polls waited for next fall within its run.
  const size_t before = Polls().size();
  ASSERT_TRUE(rig_.service->WaitForCalls(Call::kPoll, before + 2));
  release.set_value();
  ASSERT_TRUE(handler_.WaitFinished(1));
  // The handler's end isn't enough: the request count taken next has to be read after the client
  // has let go of the job.
  ASSERT_TRUE(testsupport::Eventually([&] { return rig_.client->IsIdle(); }));
  const size_t arrived = rig_.service->Server().Requests().size();
  // Two more requests, because the first may be the poll that was already on its way with the
  // token; the second was made after the job.
  ASSERT_TRUE(rig_.service->Server().WaitForRequests(arrived + 2));
  rig_.service->QueuePoll(PollReply::Cancel("runner_deleted"));
  auto result = loop.Join();
  EXPECT_TRUE(result.error().Is(ErrRunnerDoesNotExist()));

  auto requests = rig_.service->Server().Requests();
  ASSERT_GT(requests.size(), arrived);
  // Keeps a missing field apart from an empty one: a body that isn't an object or lacks the field
  // gives "<absent>", while an empty token would come back as an empty string.
  auto token_of = [](const testsupport::HttpRequest& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    return body.is_object() && body.contains("current_job_token")
               ? body["current_job_token"].get<std::string>()
               : std::string("<absent>");
  };
  EXPECT_EQ(token_of(requests[0]), "<absent>") << "first poll while idle";
  int with_token = 0;
  for (size_t i = 0; i < arrived; ++i) {
    // The server's list also holds the step and job calls, so the path picks out the polls.
    if (requests[i].path.ends_with(":poll") && token_of(requests[i]) == assignment.job_token()) {
      ++with_token;
    }
  }
  EXPECT_GE(with_token, 2) << "polls during the job carry its token";
  // One poll at a time: only the poll already on its way when the job
  // ended (sent with the token) can arrive after `arrived`; every later one
  // has none.
  for (size_t i = arrived + 1; i < requests.size(); ++i) {
    if (requests[i].path.ends_with(":poll")) {
      EXPECT_EQ(token_of(requests[i]), "<absent>") << "poll " << i << " after the job ended";
    }
  }
  auto done = rig_.service->Calls(Call::kCompleteJob);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].refused, "");
  EXPECT_EQ(done[0].body["output"], "b3V0");
  for (const auto& poll : Polls()) EXPECT_EQ(poll.refused, "") << "a fresh runner token each poll";
}

// The job's client is the step log writer's upload client: the chunk's URL,
// its upload and both confirmations carry the job's own identity.
TEST_F(PollingTest, AStepLogGoesUpThroughTheJobsClient) {
  // Kept so that the token sent with the job's calls can be compared with the one that was
  // assigned.
  auto assignment = rig_.service->NewAssignment("job-1", 1);
  handler_.body = [&](const core::Context& ctx, const api::varn::VarnRunnerAssignedJob&,
                      const std::shared_ptr<JobClient>& jc) -> core::Status {
    if (auto s = jc->StartStep(ctx, 0); !s) return s;
    // The job's client is passed as the upload client for step 0; the rest of the test checks the
    // requests that this produces.
    output::StepOutput output(core::RealClock(), jc, nullptr, "job-1", 0);
    output.Stdout().Write("hello\nworld\n");
    // Closed before the step is completed, so the log's last confirmation belongs to a step that
    // is still open.
    output.Close();
    if (auto s = jc->CompleteStep(ctx, 0, api::varn::RESULT_SUCCESS); !s) return s;
    return jc->CompleteJob(ctx, api::varn::RESULT_SUCCESS, std::nullopt, "");
  };
  rig_.service->QueuePoll(PollReply::Job(assignment));
  Loop loop(*rig_.client, handler_);
  ASSERT_TRUE(rig_.service->WaitForCalls(Call::kCompleteJob, 1));
  rig_.service->QueuePoll(PollReply::Cancel("runner_deleted"));
  EXPECT_TRUE(loop.Join().error().Is(ErrRunnerDoesNotExist()));

  auto starts = rig_.service->Calls(Call::kStartStepLogs);
  ASSERT_EQ(starts.size(), 1u);
  // The sequence is expected as a string and the count as a number; the exact comparison would
  // fail on a change of either type.
  EXPECT_EQ(
      starts[0].body,
      nlohmann::json(
          {{"organization_id", "org-1"}, {"job_id", "job-1"}, {"sequence", "1"}, {"count", 1}}));
  auto chunks = rig_.service->Calls(Call::kLogUpload);
  ASSERT_EQ(chunks.size(), 1u);
  auto lines = testsupport::SplitLogLines(testsupport::Gunzip(chunks[0].http.body));
  // Both lines fit in one chunk, and the final newline doesn't add an empty third line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].log, "hello");
  EXPECT_EQ(lines[1].log, "world");
  auto confirms = rig_.service->Calls(Call::kCompleteStepLogs);
  // One confirmation follows the chunk and a second one closes the log. value() with a default
  // lets the first leave out the "final" field.
  ASSERT_EQ(confirms.size(), 2u);
  EXPECT_EQ(confirms[0].body.value("final", false), false);
  EXPECT_EQ(confirms[1].body.value("final", false), true);
  for (const auto& c : rig_.service->Calls()) {
    EXPECT_EQ(c.refused, "") << testsupport::CallName(c.call);
    // Polls are sent before there is a job and carry a runner token, so they can't match the
    // job's; the chunk upload is left out of the comparison too.
    if (c.call != Call::kPoll && c.call != Call::kLogUpload) {
      EXPECT_EQ(c.bearer, assignment.job_token());
    }
  }
}

TEST_F(PollingTest, CancelMessageEndsTheRunningJobBeforeThePollingGoesOn) {
  handler_.body = RunUntilCancelled;
  rig_.service->QueuePoll(PollReply::Job(rig_.service->NewAssignment("job-1", 2)));
  Loop loop(*rig_.client, handler_);
  ASSERT_TRUE(handler_.WaitStarted(1));
  // Queued once the job has started. Earlier, the cancel could arrive with no job running and
  // would be logged as a warning.
  rig_.service->QueuePoll(PollReply::Cancel("user_cancelled"));
  ASSERT_TRUE(handler_.WaitFinished(1));
  // The next poll after the cancel comes only once the job's task ended.
  const size_t polls = Polls().size();
  ASSERT_TRUE(rig_.service->WaitForCalls(Call::kPoll, polls + 1));
  // No waiting here, unlike in other tests: a further poll has been seen, and the loop doesn't
  // send it before the job is gone.
  EXPECT_TRUE(rig_.client->IsIdle());
  rig_.service->QueuePoll(PollReply::Cancel("runner_deleted"));
  EXPECT_TRUE(loop.Join().error().Is(ErrRunnerDoesNotExist()));

  EXPECT_EQ(logs_.Count("Cancelling current job job-1 (reason: user_cancelled)"), 1);
  EXPECT_EQ(logs_.Count("Cancelled job job-1 finished"), 1);
  EXPECT_EQ(logs_.Count("Job job-1 cancelled, skipping CompleteJob"), 1);
  // A cancelled job is not reported, although its handler returned an error; other handler errors
  // are reported as errored.
  EXPECT_TRUE(rig_.service->Calls(Call::kCompleteJob).empty());
}

TEST_F(PollingTest, CancelMessageWithoutAJobOnlyWarns) {
  rig_.service->QueuePoll(PollReply::Cancel("stale"));
  rig_.service->QueuePoll(PollReply::Cancel(""));
  rig_.service->QueuePoll(PollReply::Cancel("runner_deleted"));
  auto result = rig_.client->StartPolling(core::Context::Background(), handler_);
  EXPECT_TRUE(result.error().Is(ErrRunnerDoesNotExist()));
  EXPECT_EQ(logs_.Count("Received cancel signal but no job is running: stale"), 1);
  // Count matches part of a line, so this text also finds the "stale" line above: one for "stale"
  // and one for the empty reason make two. The deletion has its own line and is not among them.
  EXPECT_EQ(logs_.Count("Received cancel signal but no job is running"), 2);
  EXPECT_EQ(logs_.Count("Runner has been deleted, stopping polling loop"), 1);
  EXPECT_TRUE(handler_.Started().empty());
}

TEST_F(PollingTest, RunnerDeletedWhileAJobRunsReturnsAfterTheJobEnded) {
  std::atomic<bool> cleaned_up{false}, returned_during_clean_up{false};
  // Declared empty because the body refers to the loop and must be set before the loop exists. It
  // comes after the flags, so it is joined before they are destroyed.
  std::optional<Loop> loop;
  handler_.body = [&](const core::Context& ctx, const api::varn::VarnRunnerAssignedJob& a,
                      const std::shared_ptr<JobClient>& jc) {
    auto s = RunUntilCancelled(ctx, a, jc);
    // A clean-up that takes a while: a loop that does not wait for its job
    // returns meanwhile.
    returned_during_clean_up.store(loop->WaitReturned(milliseconds(100)));
    cleaned_up.store(true);
    return s;
  };
  rig_.service->QueuePoll(PollReply::Job(rig_.service->NewAssignment("job-1", 1)));
  loop.emplace(*rig_.client, handler_);
  ASSERT_TRUE(handler_.WaitStarted(1));
  rig_.service->QueuePoll(PollReply::Cancel("runner_deleted"));
  // Joined without waiting for the handler first, so that cleaned_up shows whether the loop itself
  // waited.
  auto result = loop->Join();
  EXPECT_FALSE(returned_during_clean_up.load()) << "the loop returned before the job's task ended";
  EXPECT_TRUE(cleaned_up.load()) << "the loop returned before the job's task ended";
  EXPECT_TRUE(result.error().Is(ErrRunnerDoesNotExist()));
  EXPECT_TRUE(rig_.client->IsIdle());
  EXPECT_TRUE(rig_.service->Calls(Call::kCompleteJob).empty());
}

TEST_F(PollingTest, IdleCallbackOnlyWhileNoJobRuns) {
  std::atomic<int> calls{0}, calls_during_job{0};
  rig_.client->SetIdleCallback([&](const core::Context&) -> core::Status {
    calls++;
    // Checks both views of "a job is running": the handler's own count, and the client's state,
    // which can differ from it just before and after the body runs.
    if (handler_.Running() > 0 || !rig_.client->IsIdle()) calls_during_job++;
    // A failing callback must not end the loop or keep it from calling again; the log counts at
    // the end rely on this failure.
    return core::Fail("update not applied");
  });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  handler_.body = [&](const core::Context&, const api::varn::VarnRunnerAssignedJob&,
                      const std::shared_ptr<JobClient>&) {
    released.wait();
    return core::Ok();
  };
  rig_.service->QueuePoll(PollReply::NoWork());
  // A reply with no fields counts as an empty poll, just like NoWork. Together they make the two
  // calls expected before the job.
  rig_.service->QueuePoll(PollReply::Json("{}"));
  rig_.service->QueuePoll(PollReply::Job(rig_.service->NewAssignment("job-1", 1)));
  Loop loop(*rig_.client, handler_);
  ASSERT_TRUE(handler_.WaitStarted(1));
  const int before_job = calls.load();
  EXPECT_EQ(before_job, 2) << "one per empty poll while idle";
  // Empty polls while the job runs.
  const size_t polls = Polls().size();
  // Three further polls mean that at least two were answered while the job ran, so an idle call
  // during the job would have had its chance.
  ASSERT_TRUE(rig_.service->WaitForCalls(Call::kPoll, polls + 3));
  EXPECT_EQ(calls.load(), before_job);
  release.set_value();
  ASSERT_TRUE(handler_.WaitFinished(1));
  EXPECT_TRUE(testsupport::Eventually([&] { return calls.load() > before_job; }))
      << "called again once the job ended";
  loop.Cancel();
  EXPECT_TRUE(loop.Join().error().Is(core::Canceled()));
  EXPECT_EQ(calls_during_job.load(), 0);
  // Two calls before the job and at least one after it. No upper bound, as the loop goes on
  // polling until it is cancelled.
  EXPECT_GE(logs_.Count("Idle callback failed: update not applied"), 3);
  EXPECT_GE(logs_.Count("Poll timeout, continuing"), 3);
}

TEST_F(PollingTest, CancellingTheRootContextDuringAHeldPollReturnsPromptly) {
  // The double holds the poll far longer than the test waits for the loop:
  // only the cancel can end it in time.
  BrokerRig rig({.poll_hold = std::chrono::minutes(10)}, clock_);
  Loop loop(*rig.client, handler_);
  // Waits until the request is parked, so that the cancel has to break off a poll in flight and
  // doesn't merely stop the loop before it sends one.
  ASSERT_TRUE(rig.service->WaitForHeldPoll());
  loop.Cancel();
  // Checked before Join, which has no timeout: a loop that ignored the cancel fails here and isn't
  // left to a join that waits on.
  ASSERT_TRUE(loop.WaitReturned(testsupport::kEventuallyTimeout)) << "the held poll was not ended";
  auto result = loop.Join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(core::Canceled())) << result.error().Message();
  // Stricter than Is: the error must come back unwrapped, so callers may compare it directly.
  EXPECT_EQ(result.error(), core::Canceled()) << "the context's error itself";
  EXPECT_EQ(logs_.Count("Polling loop stopped by context cancellation"), 1);
}

TEST_F(PollingTest, CancellingTheRootContextWaitsForTheJobAndReportsNothing) {
  handler_.body = RunUntilCancelled;
  rig_.service->QueuePoll(PollReply::Job(rig_.service->NewAssignment("job-1", 1)));
  Loop loop(*rig_.client, handler_);
  ASSERT_TRUE(handler_.WaitStarted(1));
  loop.Cancel();
  // There is no WaitFinished before this, so the checks that follow hold only if the loop waited
  // for its job.
  auto result = loop.Join();
  EXPECT_TRUE(result.error().Is(core::Canceled()));
  EXPECT_EQ(handler_.Finished().size(), 1u);
  EXPECT_TRUE(rig_.client->IsIdle());
  EXPECT_TRUE(rig_.service->Calls(Call::kCompleteJob).empty());
  EXPECT_EQ(logs_.Count("Job job-1 cancelled, skipping CompleteJob"), 1);
}

// A job whose result is known when the runner stops: the report already in
// flight gets a 503, and its retry still goes out and gets its answer.
TEST_F(PollingTest, AStopLetsTheResultOfAFinishedJobThroughItsRetry) {
  struct Case {
    std::string name;
    bool handling_fails;  // the job task reports it as errored
    std::string result;
  };
  const Case cases[] = {
      {"the handler's completion", false, "RESULT_SUCCESS"},
      {"the job task's errored report", true, "RESULT_ERRORED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    BrokerRig rig({}, clock_);
    ScriptedHandler handler;
    // Shared by both rows: the first completes the job itself, the second returns an error and
    // leaves the report to the client. The completion uses ctx.report because ctx.work ends with
    // the runner's stop, which would cut the call off.
    handler.reporting_body = [&](const JobContext& ctx,
                                 const std::shared_ptr<JobClient>& jc) -> core::Status {
      if (c.handling_fails) return core::Fail("failed to read output file: too large");
      return jc->CompleteJob(ctx.report, api::varn::RESULT_SUCCESS, std::nullopt, "");
    };
    // Holds back the 503 so that the stop falls between the sending of the report and its answer.
    auto gate = std::make_shared<testsupport::Gate>();
    rig.service->QueueReply(Call::kCompleteJob, {.status = 503, .hold = gate});
    rig.service->QueuePoll(PollReply::Job(rig.service->NewAssignment("job-1", 1)));
    Loop loop(*rig.client, handler);
    // Once the report is parked at the service the job's result is known. Cancelling earlier could
    // turn this into a cancelled job, which is not reported.
    ASSERT_TRUE(gate->WaitForWaiting(1));
    // Cancel first, then release: the other way round, the retry could be finished before the stop
    // and the test would show nothing.
    loop.Cancel();
    gate->Release();
    EXPECT_TRUE(loop.Join().error().Is(core::Canceled()));

    auto done = rig.service->Calls(Call::kCompleteJob);
    // The first call is the one answered with 503, the second is its retry. Neither the skipped
    // nor the failed report may be logged, since the result did get through.
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].status, 503);
    EXPECT_EQ(done[1].status, 200);
    EXPECT_EQ(done[1].body.value("result", ""), c.result);
    EXPECT_EQ(logs.Count("skipping CompleteJob"), 0) << logs.Text();
    EXPECT_EQ(logs.Count("Unable to complete job"), 0) << logs.Text();
  }
}

// A finished job's report that gets no answer: the runner's own stop waits
// for it only its grace; the service disowning the runner ends it at once.
TEST_F(PollingTest, AFinishedJobsReportWithoutAnAnswer) {
  struct Case {
    std::string name;
    bool runner_deleted;  // else the runner's own stop, with a short grace
    std::string logged;
  };
  const Case cases[] = {
      {"the runner stops", false,
       "Unable to complete job job-1, runner will be unable to run new jobs"},
      {"the service deletes the runner", true, "Job job-1 cancelled, skipping CompleteJob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    BrokerRig rig({}, clock_);
    // Shortened for the stopping row alone. The deletion row keeps the default, so its quick end
    // can't be put down to a short grace.
    if (!c.runner_deleted) rig.client->SetReportGraceForTest(milliseconds(50));
    ScriptedHandler handler;
    handler.reporting_body = [](const JobContext& ctx, const std::shared_ptr<JobClient>& jc) {
      return jc->CompleteJob(ctx.report, api::varn::RESULT_SUCCESS, std::nullopt, "");
    };
    // Not released by the test, so the report gets no answer and something on the client's side
    // has to end the wait.
    auto never = std::make_shared<testsupport::Gate>();
    rig.service->QueueReply(Call::kCompleteJob, {.status = 200, .hold = never});
    rig.service->QueuePoll(PollReply::Job(rig.service->NewAssignment("job-1", 1)));
    Loop loop(*rig.client, handler);
    ASSERT_TRUE(never->WaitForWaiting(1));
    if (c.runner_deleted) {
      rig.service->QueuePoll(PollReply::Cancel("runner_deleted"));
    } else {
      loop.Cancel();  // the grace starts on the client's clock
      // The grace is measured on the fake clock, so the join below would not get past it unless
      // the clock moved by the full 50 ms.
      clock_.Advance(milliseconds(50));
    }
    const core::Status result = loop.Join();
    // The loop's error names the cause of the stop and not the unanswered report.
    EXPECT_TRUE(result.error().Is(c.runner_deleted ? ErrRunnerDoesNotExist() : core::Canceled()));
    EXPECT_TRUE(rig.client->IsIdle());
    // Running out of grace is logged as a report that failed, a deletion as a job that was
    // cancelled; the two differ although neither report was answered.
    EXPECT_EQ(logs.Count(c.logged), 1) << logs.Text();
  }
}

TEST_F(PollingTest, ANewAssignmentWhileAJobRunsEndsTheRunningJobFirst) {
  auto first = rig_.service->NewAssignment("job-1", 1);
  auto second = rig_.service->NewAssignment("job-2", 1);
  std::atomic<bool> first_ended{false}, second_saw_first_running{false};
  // One body serves both jobs and tells them apart by id. The two flags look at the overlap from
  // either side: job-1 watches for a second start, and job-2 checks that the first has ended.
  handler_.body = [&](const core::Context& ctx, const api::varn::VarnRunnerAssignedJob& a,
                      const std::shared_ptr<JobClient>& jc) -> core::Status {
    if (a.job().id() == "job-1") {
      auto s = RunUntilCancelled(ctx, a, jc);
      // The old job's clean-up still reports with its own record, which is
      // still the current one: its replacement waits (a loop that does not
      // starts it meanwhile).
      if (handler_.WaitStarted(2, milliseconds(50))) second_saw_first_running.store(true);
      first_ended.store(true);
      return s;
    }
    if (!first_ended.load()) second_saw_first_running.store(true);
    if (auto s = jc->StartStep(ctx, 0); !s) return s;
    return jc->CompleteJob(ctx, api::varn::RESULT_SUCCESS, std::nullopt, "");
  };
  rig_.service->QueuePoll(PollReply::Job(first));
  Loop loop(*rig_.client, handler_);
  ASSERT_TRUE(handler_.WaitStarted(1));
  // Sent once job-1 is known to run; two assignments queued together could be handled before its
  // body had begun.
  rig_.service->QueuePoll(PollReply::Job(second));
  ASSERT_TRUE(handler_.WaitFinished(2));
  ASSERT_TRUE(rig_.service->WaitForCalls(Call::kCompleteJob, 1));
  rig_.service->QueuePoll(PollReply::Cancel("runner_deleted"));
  EXPECT_TRUE(loop.Join().error().Is(ErrRunnerDoesNotExist()));

  EXPECT_FALSE(second_saw_first_running.load());
  EXPECT_EQ(handler_.Finished(), (std::vector<std::string>{"job-1", "job-2"}));
  EXPECT_EQ(logs_.Count("Received job assignment job-2 while job job-1 is running"), 1)
      << logs_.Text();
  EXPECT_EQ(logs_.Count("Job job-1 cancelled, skipping CompleteJob"), 1);
  auto completed = rig_.service->Calls(Call::kCompleteJob);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].job_id, "job-2");
  // The calls must carry the second job's token: with the first one's, the reports would go out
  // under the job that was replaced.
  EXPECT_EQ(completed[0].bearer, second.job_token());
  auto started = rig_.service->Calls(Call::kStartStep);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].bearer, second.job_token());
}

TEST_F(PollingTest, InvalidAssignmentsAreIgnored) {
  auto no_token = rig_.service->NewAssignment("job-1", 1);
  no_token.clear_job_token();
  rig_.service->QueuePoll(PollReply::Job(no_token));
  // Only the deprecated assignment-level ids: the job itself is missing.
  rig_.service->QueuePoll(PollReply::Json(
      R"({"job":{"organization_id":"org-1","job_id":"job-2","job_token":"t","definition":{}}})"));
  rig_.service->QueuePoll(PollReply::Cancel("runner_deleted"));
  // Reaching the deletion, the third reply, shows that a bad assignment is skipped and doesn't end
  // the loop.
  ASSERT_FALSE(rig_.client->StartPolling(core::Context::Background(), handler_));
  EXPECT_EQ(logs_.Count("Ignoring invalid job assignment: assigned job job-1 is missing its token"),
            1);
  EXPECT_EQ(logs_.Count("Ignoring invalid job assignment: assigned job is missing its job"), 1);
  EXPECT_TRUE(handler_.Started().empty());
  EXPECT_TRUE(rig_.client->IsIdle());
}

TEST(ValidateAssignment, FirstProblemInOrder) {
  // The smallest assignment that passes. Calling mutable_definition() without setting a field is
  // enough, since it marks the empty message as present.
  auto valid = [] {
    api::varn::VarnRunnerAssignedJob a;
    a.set_job_token("t");
    a.mutable_job()->set_id("j");
    a.mutable_job()->set_organization_id("o");
    a.mutable_definition();
    return a;
  };
  struct Case {
    std::function<void(api::varn::VarnRunnerAssignedJob&)> change;
    std::string error;
  };
  // Several rows break two things at once, and the message expected shows which is checked first.
  // The order is job, id present, id well formed, organization, definition, token.
  const std::vector<Case> cases = {
      {[](auto&) {}, ""},
      {[](auto& a) { a.clear_job(); }, "assigned job is missing its job"},
      {[](auto& a) {
         // Both the id and the token are gone; the id is named because the later messages print
         // it.
         a.mutable_job()->clear_id();
         a.clear_job_token();
       },
       "assigned job is missing its ID"},
      // Checked before the id is printed anywhere else.
      {[](auto& a) {
         // The explicit length of 2 keeps the NUL byte in the string; built from the literal alone
         // it would end at "j". The error prints that byte as \x00.
         a.mutable_job()->set_id(std::string("j\0", 2));
         a.mutable_job()->clear_organization_id();
       },
       "invalid job id \"j\\x00\""},
      {[](auto& a) {
         a.mutable_job()->set_id("a+b");
         a.clear_job_token();
       },
       "invalid job id \"a+b\""},
      {[](auto& a) {
         // Organization and definition are both missing, and the organization is the one reported.
         a.mutable_job()->clear_organization_id();
         a.clear_definition();
       },
       "assigned job j is missing its organization ID"},
      {[](auto& a) {
         a.clear_definition();
         a.clear_job_token();
       },
       "assigned job j is missing its definition"},
      {[](auto& a) { a.clear_job_token(); }, "assigned job j is missing its token"},
      {[](auto& a) {
  // The deprecated copies do not stand in for the job's own fields.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
         a.set_organization_id("o");
#pragma GCC diagnostic pop
         a.mutable_job()->clear_organization_id();
       },
       "assigned job j is missing its organization ID"},
  };
  for (const auto& c : cases) {
    // A new copy for each row, so one row's change doesn't carry over to the next.
    auto a = valid();
    c.change(a);
    auto s = ValidateAssignment(&a);
    EXPECT_EQ(s ? "" : s.error().Message(), c.error);
  }
  // A null pointer is accepted and answered with an error of its own.
  EXPECT_EQ(ValidateAssignment(nullptr).error().Message(), "assignment is nil");
}

TEST_F(PollingTest, AFailedJobIsReportedErroredUnderTheLoopsContext) {
  handler_.body = [](const core::Context&, const api::varn::VarnRunnerAssignedJob&,
                     const std::shared_ptr<JobClient>&) -> core::Status {
    // The byte \xff can't occur in UTF-8, so the message is not valid text for a JSON body as it
    // stands.
    return core::Fail("failed to prepare job job-1: image \xff not found");
  };
  rig_.service->QueuePoll(PollReply::Job(rig_.service->NewAssignment("job-1", 1)));
  Loop loop(*rig_.client, handler_);
  ASSERT_TRUE(rig_.service->WaitForCalls(Call::kCompleteJob, 1));
  rig_.service->QueuePoll(PollReply::Cancel("runner_deleted"));
  EXPECT_TRUE(loop.Join().error().Is(ErrRunnerDoesNotExist()));
  // The bad byte arrives as the three bytes of U+FFFD, the replacement character, and the text
  // around it is unchanged.
  ExpectOnlyJob1ReportedErrored("failed to prepare job job-1: image \xef\xbf\xbd not found");
}

// At the system's thread limit a job's task does not start: the loop
// reports the job errored itself, and runs the next job once threads are
// back.
TEST_F(PollingTest, AJobWhoseTaskCannotStartIsReportedErroredAndPollingGoesOn) {
  ASSERT_TRUE(core::StartRealClock());  // before the threads run out
  Loop loop(*rig_.client, handler_);
  // The loop's own threads too: the poll it holds has its token, and the
  // next one is being signed ahead.
  ASSERT_TRUE(rig_.service->WaitForHeldPoll());
  {
    // Thread starts fail while this object is in scope. The waits for the report and for idleness
    // are inside the braces, so job-1 is dealt with entirely under that condition.
    core::FailThreadStartsForTest no_threads;
    rig_.service->QueuePoll(PollReply::Job(rig_.service->NewAssignment("job-1", 1)));
    ASSERT_TRUE(rig_.service->WaitForCalls(Call::kCompleteJob, 1));
    ASSERT_TRUE(testsupport::Eventually([&] { return rig_.client->IsIdle(); }));
  }
  rig_.service->QueuePoll(PollReply::Job(rig_.service->NewAssignment("job-2", 1)));
  // One, not two: job-1 didn't reach the handler, so job-2 is the first to finish there.
  ASSERT_TRUE(handler_.WaitFinished(1));
  rig_.service->QueuePoll(PollReply::Cancel("runner_deleted"));
  EXPECT_TRUE(loop.Join().error().Is(ErrRunnerDoesNotExist()));
  EXPECT_EQ(handler_.Started(), std::vector<std::string>{"job-2"});
  ExpectOnlyJob1ReportedErrored(
      "failed to run job job-1: failed to start thread: Resource temporarily unavailable");
}

// The jobs' thread outlives each job: the next job is handed to it, and
// runs even while no thread could start.
TEST_F(PollingTest, JobsRunInTurnOnOneThreadKeptFromTheFirstJob) {
  ASSERT_TRUE(core::StartRealClock());  // before the threads run out
  std::mutex mu;
  // Guarded by mu, since the jobs append to it from the thread they run on.
  std::vector<std::thread::id> ran_on;
  handler_.body = [&](const core::Context&, const api::varn::VarnRunnerAssignedJob&,
                      const std::shared_ptr<JobClient>&) -> core::Status {
    std::lock_guard lock(mu);
    ran_on.push_back(std::this_thread::get_id());
    return core::Ok();
  };
  Loop loop(*rig_.client, handler_);
  ASSERT_TRUE(rig_.service->WaitForHeldPoll());
  rig_.service->QueuePoll(PollReply::Job(rig_.service->NewAssignment("job-1", 1)));
  ASSERT_TRUE(handler_.WaitFinished(1));
  // The client has to be done with job-1 before starts are made to fail, so that its thread is
  // free for the next job.
  ASSERT_TRUE(testsupport::Eventually([&] { return rig_.client->IsIdle(); }));
  {
    core::FailThreadStartsForTest no_threads;
    // `n` is both the number in the job's name and the total that WaitFinished has to reach, job-1
    // included.
    for (size_t n : {2, 3}) {
      ASSERT_TRUE(rig_.service->WaitForHeldPoll());
      rig_.service->QueuePoll(
          PollReply::Job(rig_.service->NewAssignment("job-" + std::to_string(n), 1)));
      ASSERT_TRUE(handler_.WaitFinished(n));
      // Without this wait, the next assignment could arrive while the client still counts this job
      // as running, and would be treated as its replacement.
      ASSERT_TRUE(testsupport::Eventually([&] { return rig_.client->IsIdle(); }));
    }
  }
  rig_.service->QueuePoll(PollReply::Cancel("runner_deleted"));
  EXPECT_TRUE(loop.Join().error().Is(ErrRunnerDoesNotExist()));
  EXPECT_EQ(handler_.Finished(), (std::vector<std::string>{"job-1", "job-2", "job-3"}));
  std::lock_guard lock(mu);
  ASSERT_EQ(ran_on.size(), 3U);
  EXPECT_EQ(ran_on[1], ran_on[0]);
  EXPECT_EQ(ran_on[2], ran_on[0]);
  // A handler that returns Ok without calling CompleteJob sends no report: the client adds one for
  // failures, not for successes.
  EXPECT_TRUE(rig_.service->Calls(Call::kCompleteJob).empty());
}

TEST_F(PollingTest, AnErroredReportThatFailsIsLogged) {
  handler_.body = [](const core::Context&, const api::varn::VarnRunnerAssignedJob&,
                     const std::shared_ptr<JobClient>&) -> core::Status {
    return core::Fail("boom");
  };
  // A standing reply and not a queued one, so retries of the report meet the same 503 until the
  // client gives up.
  rig_.service->Server().Reply("POST", "/v1/organizations/{org}/varn/jobs/{job}",
                               {.status = 503, .body = "unavailable"});
  rig_.service->QueuePoll(PollReply::Job(rig_.service->NewAssignment("job-1", 1)));
  Loop loop(*rig_.client, handler_);
  ASSERT_TRUE(handler_.WaitFinished(1));
  // Idle means that the report was given up, so cancelling now can't be what ended it.
  ASSERT_TRUE(testsupport::Eventually([&] { return rig_.client->IsIdle(); }));
  loop.Cancel();
  EXPECT_TRUE(loop.Join().error().Is(core::Canceled()));
  std::string line;
  for (const auto& l : logs_.Lines()) {
    if (l.find("Unable to complete job job-1, runner will be unable to run new jobs until job "
               "times out") != std::string::npos) {
      line = l;
    }
  }
  // The log line has to show both the status and the reply's body, which together tell an operator
  // why the report failed.
  EXPECT_THAT(line, HasSubstr("HTTP 503: unavailable")) << logs_.Text();
}

TEST_F(PollingTest, AssignmentLogLine) {
  struct Case {
    api::varn::VarnJobOrigin origin;
    api::varn::VarnJobExecutionMode mode;
    std::string url;
    std::string want;
  };
  // Named values are logged in lower case without their prefix. The last row uses numbers that are
  // not in the enums and expects them printed as they are.
  const std::vector<Case> cases = {
      {api::varn::VARN_JOB_ORIGIN_WORKFLOW_JOB, api::varn::CONTAINER, "https://ci.example/j/1",
       "origin=workflow_job mode=container steps=2"},
      {api::varn::VARN_JOB_ORIGIN_OTHER, api::varn::MODE_UNKNOWN, "",
       "origin=other mode=unknown steps=2"},
      {api::varn::VARN_JOB_ORIGIN_JIRA_OPERATION, api::varn::NATIVE, "",
       "origin=jira_operation mode=native steps=2"},
      {static_cast<api::varn::VarnJobOrigin>(42), static_cast<api::varn::VarnJobExecutionMode>(9),
       "", "origin=42 mode=9 steps=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    testsupport::LogCapture logs;
    BrokerRig rig;
    auto a = rig.service->NewAssignment("job-1", 2);
    // The quotes in the name check the escaping in the log line below.
    a.mutable_job()->set_name("build \"main\"");
    a.mutable_job()->set_origin(c.origin);
    a.mutable_job()->set_required_execution_mode(c.mode);
    a.mutable_job()->set_url(c.url);
    rig.service->QueuePoll(PollReply::Job(a));
    // Queued straight after the job, so the run ends by itself and StartPolling can be called
    // inline. The assignment is logged whether or not the job gets to finish.
    rig.service->QueuePoll(PollReply::Cancel("runner_deleted"));
    ScriptedHandler handler;
    ASSERT_FALSE(rig.client->StartPolling(core::Context::Background(), handler));
    std::string line;
    for (const auto& l : logs.Lines()) {
      if (l.find("Received job assignment") != std::string::npos) line = l;
    }
    // The name is quoted twice: once when the message is built, giving "build \"main\"", and again
    // when the log writes the message as a quoted value, which escapes those quotes and
    // backslashes once more.
    EXPECT_THAT(line, HasSubstr("id=job-1 name=\\\"build \\\\\\\"main\\\\\\\"\\\" " + c.want))
        << line;
    // The url field appears exactly when the job has one; an empty one is left out, not logged as
    // blank.
    EXPECT_EQ(line.find("url=") != std::string::npos, !c.url.empty()) << line;
  }
}

TEST_F(PollingTest, NoIdentityNoPoll) {
  // A new client that has had no SetAuthInfo call, pointed at the fixture's service so that a poll
  // sent in spite of that would be recorded.
  auto client = Client::Create(clock_, rig_.service->Url());
  auto result = client->StartPolling(core::Context::Background(), handler_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "authentication not configured, call SetAuthInfo() first");
  // The check comes before the first request and returns an error at once, without a retry.
  EXPECT_TRUE(rig_.service->Calls().empty());
}

}  // namespace
}  // namespace runner::broker
