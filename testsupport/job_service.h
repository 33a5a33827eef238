// A job-service double on the loopback test server: it speaks every call a
// runner makes (register, poll, remove runner, start and complete step,
// start and complete step logs, complete job), checks every credential the
// way the service does, plays a script of poll replies and faults, and
// records each request with what it made of it.
//
//   testsupport::JobService service({.registration_token = token});
//   ... point the runner at service.Url() ...
//   service.QueuePoll(testsupport::PollReply::Job(service.NewAssignment("job-1", 2)));
//   service.WaitForCalls(testsupport::Call::kCompleteJob, 1);
//   auto done = service.Calls(testsupport::Call::kCompleteJob);
//
// Credentials:
// - registration: the bearer must be the configured registration token (any
//   non-empty bearer when none is configured); the public key of the body is
//   kept for the new runner;
// - poll and removal: an RS256 runner token, verified here with OpenSSL
//   against the runner's registered public key, with the claims the service
//   expects (runner_id of the path, the runner's organization, iss
//   "varn://<id>", aud [Url()], nbf = iat, exp = iat + 60 s), valid now:
//   issued no more than a few seconds ahead of the double's clock, and not
//   expired, so a token kept beyond its lifetime fails;
// - a job's calls: the bearer must be the job token of the assignment that
//   the double handed out for that organization and job.
// A refused credential gets 401; a body that contradicts its path gets 400.
// Both are recorded with the reason.
//
// Polls without a scripted reply are held like a long poll: they wait until
// a reply is queued or the hold time passes (then 204 "no work"). A held
// poll does not notice that its client went away: a reply queued while an
// abandoned poll is held goes to that poll and is lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "testsupport/faults.h"
#include "testsupport/http_server.h"
#include "varn/varn_service.pb.h"

namespace testsupport {

enum class Call {
  kRegister,
  kPoll,
  kRemoveRunner,
  kStartStep,
  kCompleteStep,
  kStartStepLogs,
  kCompleteStepLogs,
  kCompleteJob,
  kLogUpload,  // a PUT to a log upload URL the double handed out
  kUnknown,
};

std::string_view CallName(Call call);

// One request and what the double made of it.
struct RecordedCall {
  Call call = Call::kUnknown;
  HttpRequest http;
  nlohmann::json body;  // the parsed JSON body; null when empty or not JSON
  // From the path (empty or -1 when the call has none).
  std::string runner_id;
  std::string organization_id;
  std::string job_id;
  int step = -1;
  std::string bearer;   // the Authorization header without "Bearer "
  std::string refused;  // why the double refused the request; empty when accepted
  int status = 0;       // what it answered (0: the connection was dropped)
};

// A reply to one poll.
class PollReply {
 public:
  // 200 with the assignment; its job token becomes valid for its job.
  static PollReply Job(const api::varn::VarnRunnerAssignedJob& assignment);
  // 200 {"cancel": reason}.
  static PollReply Cancel(std::string reason);
  // 204 without a body.
  static PollReply NoWork();
  // 200 with a JSON text as given (for "{}" or malformed replies).
  static PollReply Json(std::string body);
  // Any reply of the test server: a status and body, a delay, a drop.
  static PollReply Http(HttpReply reply);

 private:
  friend class JobService;
  HttpReply reply_;
  std::optional<api::varn::VarnRunnerAssignedJob> assignment_;
};

struct JobServiceOptions {
  // Put in front of every path; Url() carries it.
  std::string path_prefix{};
  // The host name Url() gives in place of 127.0.0.1: runners then reach the
  // double only through a proxy that sends the name to loopback
  // (RecordingProxy), as the name never resolves.
  std::string host_name{};
  // The bearer registration expects; empty: any non-empty bearer.
  std::string registration_token{};
  // Ids the double gives registered runners: runner-1, runner-2, ...
  std::string runner_id_prefix = "runner-";
  // How long a poll without a scripted reply is held.
  std::chrono::milliseconds poll_hold{200};
  // How far ahead of the double's clock a runner token may be issued.
  std::chrono::seconds token_skew{5};
};

class JobService {
 public:
  // `clock` is the double's, which runner tokens must be fresh by: the
  // runner's (a test's fake one when the client runs on it). It must
  // outlive the double.
  explicit JobService(JobServiceOptions options = {}, core::Clock& clock = core::RealClock());
  ~JobService();
  JobService(const JobService&) = delete;
  JobService& operator=(const JobService&) = delete;

  // The server address a runner is configured with (prefix included); also
  // the audience its runner tokens must name.
  std::string Url() const;
  HttpServer& Server() { return server_; }

  // A runner known without registering (the configure step done elsewhere).
  void AddRunner(const std::string& runner_id, const std::string& organization_id,
                 const std::string& public_key_pem);
  // Forgets a runner on the service side: its polls get the 404 "runner
  // does not exist".
  void DeleteRunner(const std::string& runner_id);
  bool HasRunner(const std::string& runner_id) const;
  // The public key registered for a runner (empty when unknown).
  std::string PublicKey(const std::string& runner_id) const;

  // An assignment of a job of `organization_id` with `steps` command steps
  // ("true") and a fresh job token. Queue it with PollReply::Job.
  api::varn::VarnRunnerAssignedJob NewAssignment(const std::string& job_id, int steps,
                                                 const std::string& organization_id = "org-1");
  // Makes `token` valid for the calls of a job (PollReply::Job does this).
  void AllowJobToken(const std::string& organization_id, const std::string& job_id,
                     const std::string& token);

  // The next polls get these replies, in order.
  void QueuePoll(PollReply reply);
  // The next request of kind `call` gets `reply` instead of the double's own
  // answer (after it is recorded and its credential checked). For poll,
  // queued replies here come before the poll script.
  void QueueReply(Call call, HttpReply reply);

  // Where log uploads go: by default the double's own PUT route, which
  // records the chunk and answers 200.
  void SetLogUploadBaseUrl(std::string url);

  // From now on a job's calls (step and job reports, the log handshake)
  // and the uploads to the double's own route get faults drawn from
  // `plan`; a call known by its kind, job, step and the sequence or result
  // its body names. One refused before its effect is recorded with the
  // refusal "injected <fault>"; one faulted after it is recorded as served.
  void InjectFaults(FaultPlan plan);
  // How many calls got each fault so far.
  std::map<Fault, int> InjectedFaults() const;

  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> Calls(Call call) const;
  // Waits until at least `n` requests of kind `call` were answered.
  bool WaitForCalls(Call call, size_t n,
                    std::chrono::nanoseconds timeout = std::chrono::seconds(30)) const;
  // How many polls are being held right now.
  int HeldPolls() const;
  bool WaitForHeldPoll(std::chrono::nanoseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct Runner {
    std::string organization_id;
    std::string public_key_pem;
  };
  struct Outcome {
    HttpReply reply;
    std::string refused;
  };

  HttpReply Dispatch(const HttpRequest& request);
  Outcome Serve(RecordedCall& call);
  Outcome Register(RecordedCall& call);
  Outcome Poll(RecordedCall& call, std::unique_lock<std::mutex>& lock);
  Outcome RemoveRunner(RecordedCall& call);
  Outcome JobCall(RecordedCall& call);
  Outcome LogUpload(RecordedCall& call);
  // Why a runner token is refused for `runner_id`; empty when it is good.
  // Why `token` is not a valid token of `runner`, or nothing; needs no lock.
  std::string CheckRunnerToken(const std::string& token, const std::string& runner_id,
                               const Runner& runner) const;
  std::string LogUrl(const RecordedCall& call, int64_t sequence) const;
  void Record(RecordedCall call);

  JobServiceOptions options_;
  core::Clock& clock_;
  HttpServer server_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  int held_polls_ = 0;
  int next_runner_ = 1;
  std::map<std::string, Runner> runners_;
  std::map<std::pair<std::string, std::string>, std::string> job_tokens_;  // (org, job) -> token
  std::deque<PollReply> poll_script_;
  std::map<Call, std::deque<HttpReply>> queued_;
  std::string log_upload_base_;
  std::vector<RecordedCall> calls_;
  std::shared_ptr<FaultInjector> faults_;
};

}  // namespace testsupport
