// The runner's client of the job service after registration: the long poll
// and the polling loop, the job-state record of the running job, the
// request routine every call goes through, and the runner's removal.
//
// All calls send canonical protobuf JSON with the bearer token of the call
// (a runner token of its own for each poll, signed while the poll before it
// is held (poll_tokens.h), a fresh one for the removal, the job token for a
// job's reports) and a fixed time-out per call; the configuration's
// poll_timeout and request_timeout are not consulted.
#pragma once

#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/random.h"
#include "core/sync.h"
#include "runner/auth/runner_token.h"
#include "runner/broker/backoff.h"
#include "runner/broker/handler.h"
#include "runner/broker/job_state.h"
#include "runner/broker/poll_tokens.h"
#include "runner/broker/reply_json.h"
#include "runner/crypto/keys.h"
#include "runner/httpclient/transport.h"
#include "runner/util/retry.h"
#include "schema/jsoncodec/jsoncodec.h"
#include "varn/varn_service.pb.h"

namespace runner::broker {

// Sends one attempt of a job's report: POST, no reply read, 30 s.
class JobRequestSender {
 public:
  virtual ~JobRequestSender() = default;
  virtual core::Status SendJobRequest(const core::Context& ctx, const std::string& path,
                                      const google::protobuf::Message& message,
                                      const std::string& token) = 0;
};

// Called after an empty poll while no job runs (the pending self-update).
using IdleCallback = std::function<core::Status(const core::Context&)>;
// Called after every poll the service answered, before its reply is acted
// on (the self-update keeps a release once it has polled).
using PolledCallback = std::function<void()>;
// Called on a job's task once the job has ended and what it was handed is
// freed, before the runner waits for its next job (the allocator's trim).
using JobEndedCallback = std::function<void()>;

inline constexpr std::chrono::seconds kPollTimeout{55};
inline constexpr std::chrono::seconds kRequestTimeout{30};
// Above every call's own time-out, so a long poll ends by its own deadline.
inline constexpr std::chrono::seconds kHttpClientTimeout{65};
inline constexpr std::chrono::seconds kRunnerTokenLifetime{60};
// A poll's token is signed ahead, while the poll before it is held, and
// sent only while it has this much of its lifetime left: what a token
// signed as one poll goes out still has when that poll is answered, however
// late before its time-out (the lifetime's end is cut to a whole second,
// hence the second less), so a held poll never costs a second signature.
inline constexpr std::chrono::seconds kPollTokenMargin =
    kRunnerTokenLifetime - kPollTimeout - std::chrono::seconds(1);
static_assert(kPollTokenMargin > std::chrono::seconds(0));
// How long a finished step's or job's report may go on once the runner is
// stopping: well inside a service manager's stop time-out.
inline constexpr std::chrono::seconds kReportGrace{30};

class Client : public JobRequestSender {
 public:
  // A client of the service at `server`, the address of a validated
  // configuration (http or https, no trailing "/"), on the runner's
  // user-agent transport, without identity or job. `clock` (which outlives
  // the client) is what the poll back-off and a job's retried reports wait
  // on and measure their budget by, and what the stop's grace runs on.
  static std::unique_ptr<Client> Create(core::Clock& clock, std::string server);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetIdleCallback(IdleCallback callback);
  void SetPolledCallback(PolledCallback callback);
  void SetJobEndedCallback(JobEndedCallback callback);
  void SetAuthInfo(std::string runner_id, std::string organization_id, crypto::PrivateKey key);
  // "failed to load private key: <cause>" when the PEM is not an RSA key.
  core::Status LoadAuthFromPrivateKeyPem(std::string runner_id, std::string organization_id,
                                         std::string_view pem);

  // Removes this runner from the service (DELETE with a fresh runner token).
  core::Status RemoveRunner(const core::Context& ctx);

  // The main loop: polls until the runner must stop and always waits for a
  // running job's task before it returns. Returns the context's error when
  // `ctx` ended, ErrRunnerDoesNotExist, an error wrapping ErrServerRejected,
  // or the missing-authentication error; never success. `grace` is the
  // runner's stop grace (StopGrace of `ctx`): what a job had finished when
  // `ctx` ended is still reported under it, and the job's clean-up runs
  // under it.
  core::Status StartPolling(const core::Context& ctx, const core::Context& grace,
                            JobHandler& handler);
  // The same with a grace of its own: kReportGrace after `ctx` ends, on the
  // client's clock (SetReportGraceForTest).
  core::Status StartPolling(const core::Context& ctx, JobHandler& handler);

  // Job state. The polling loop is the only writer of new records; a job's
  // task clears its own.
  JobStatePtr SetJobState(std::string token, std::string org_id, std::string job_id,
                          core::CancelFunc cancel);
  // Cancels the running job; its id, or nothing when no job runs. The
  // record stays until the job's task clears it.
  std::optional<std::string> CancelJob();
  // Clears the record if it is still `job` (a newer record is left alone).
  bool ClearJobState(const JobStatePtr& job);
  JobStatePtr CurrentJobState() const;
  bool IsIdle() const { return CurrentJobState() == nullptr; }

  // The retry policy of a job's reports (a copy of kDefaultRetryConfig).
  void SetRetryConfigForTest(const util::RetryConfig& config) { retry_config_ = config; }
  // Where the poll back-off's spread comes from (the system's random source
  // unless a test replaces it; it must outlive the client).
  void SetRandomForTest(core::Random& random) { backoff_ = PollBackoff(random); }
  // How many runner tokens the client has signed.
  uint64_t RunnerTokensSignedForTest() const { return runner_tokens_signed_.load(); }
  // Runs, on the polling loop's signing task, each time a poll's token is
  // ready ahead of its poll.
  void SetTokenAheadHookForTest(std::function<void()> hook) { token_ahead_hook_ = std::move(hook); }
  // The grace after the stop of the StartPolling without one (kReportGrace).
  void SetReportGraceForTest(std::chrono::nanoseconds grace) { report_grace_ = grace; }

  core::Status SendJobRequest(const core::Context& ctx, const std::string& path,
                              const google::protobuf::Message& message,
                              const std::string& token) override;

 private:
  friend class BoundJobClient;

  Client(core::Clock& clock, std::string server, std::shared_ptr<httpclient::Transport> transport);

  struct Identity {
    std::string runner_id;
    std::string organization_id;
    std::optional<crypto::PrivateKey> key;
  };

  // The request routine. `reply` null: no reply expected, any 200 body is
  // ignored. `on_connection` runs when the exchange has a connection.
  core::Status MakeRequest(const core::Context& ctx, const std::string& method,
                           const std::string& path, const google::protobuf::Message* request,
                           google::protobuf::Message* reply, const std::string& token,
                           std::chrono::nanoseconds timeout,
                           std::function<void()> on_connection = {});
  Identity CurrentIdentity() const EXCLUDES(identity_mu_);
  // A runner token issued at `now`.
  core::Result<std::string> GenerateRunnerToken(const Identity& id, core::WallTime now) const;
  // One poll, with the next of `tokens`; no reply means no work.
  core::Result<std::optional<api::varn::VarnRunnerPollResponse>> Poll(const core::Context& ctx,
                                                                      PollTokens& tokens);

  // Polling loop pieces (polling.cc).
  void AcceptAssignment(const core::Context& ctx, const core::Context& grace, JobHandler& handler,
                        api::varn::VarnRunnerAssignedJob assignment, core::Worker& jobs);
  struct JobContexts;
  void RunJobTask(const std::shared_ptr<JobContexts>& job, JobHandler& handler,
                  std::shared_ptr<const api::varn::VarnRunnerAssignedJob> assignment,
                  const JobStatePtr& record);
  // Reports a job whose handling failed as errored (unless it was cancelled
  // or the runner stops) and clears its record.
  void EndJob(const std::shared_ptr<JobContexts>& job, BoundJobClient& client,
              const JobStatePtr& record, const core::Status& handled);
  // Cancels the running job (if any) and waits until its task has ended.
  void StopRunningJob(core::Worker& jobs);
  // How the loop ends a running job when it returns: a job of a runner
  // that stops on its own keeps its grace for finished reports; otherwise
  // (the service disowned the runner) it is cancelled.
  void EndRunningJob(const core::Context& ctx, core::Worker& jobs);

  const std::string server_;
  const std::shared_ptr<httpclient::Transport> transport_;
  mutable core::Mutex identity_mu_;
  Identity identity_ GUARDED_BY(identity_mu_);
  RetryBackoff backoff_;
  util::RetryConfig retry_config_;
  JobRequestSender* job_request_sender_;
  IdleCallback idle_callback_;
  PolledCallback polled_callback_;
  JobEndedCallback job_ended_callback_;
  core::Clock& clock_;
  std::chrono::nanoseconds report_grace_;
  // The requests' JSON: a step's two reports go out with every step.
  const schema::jsoncodec::Writer json_;
  // The replies' JSON: describing a job assignment's types to the library
  // costs more than reading a small one.
  const schema::jsoncodec::Reader replies_;
  // Read directly, where it can be (reply_json.h).
  const ReplyReader direct_replies_;
  mutable std::atomic<uint64_t> runner_tokens_signed_{0};
  std::function<void()> token_ahead_hook_;
  // The running job's record, read by the poll and the job's task while the
  // loop replaces it: under a lock of its own (ThreadSanitizer reports the
  // library's atomic shared_ptr as racing between load and exchange).
  mutable core::Mutex job_state_mu_;
  JobStatePtr job_state_ GUARDED_BY(job_state_mu_);
};

// Checks what a job needs before it can run; the first problem found.
core::Status ValidateAssignment(const api::varn::VarnRunnerAssignedJob* assignment);

}  // namespace runner::broker
