/*
 * Turns each call to the job service into one HTTP exchange and the answer into a status or a
 * decoded reply. Poll, RemoveRunner and SendJobRequest supply path, message and token, and all go
 * through MakeRequest, which makes a single attempt and leaves retrying to its callers. The
 * identity and the running job's record sit behind a mutex each and are copied out, so neither
 * lock is held while a request is under way. An identity has to be set before a runner token can
 * be signed.
 */
#include "runner/broker/client.h"

#include <algorithm>
#include <utility>

#include "runner/broker/errors.h"
#include "runner/broker/reply_json.h"
#include "runner/broker/report_json.h"
#include "runner/httpclient/user_agent.h"
#include "runner/logging/logger.h"
#include "schema/jsoncodec/jsoncodec.h"

namespace runner::broker {
// Job reports are sent through the client itself: it is neither copied nor moved, so the pointer
// to it holds for its lifetime. The two reply types are given to both readers, because MakeRequest
// falls back from the direct one to the codec.
Client::Client(core::Clock& clock, std::string server,
               std::shared_ptr<httpclient::Transport> transport)
    : server_(std::move(server)),
      transport_(std::move(transport)),
      backoff_(PollBackoff(core::SystemRandom())),
      retry_config_(util::kDefaultRetryConfig),
      job_request_sender_(this),
      clock_(clock),
      report_grace_(kReportGrace),
      json_({api::varn::VarnRunnerPollRequest::descriptor(),
             api::varn::VarnRunnerStartStepRequest::descriptor(),
             api::varn::VarnRunnerCompleteStepRequest::descriptor(),
             api::varn::VarnRunnerCompleteJobRequest::descriptor(),
             api::varn::StartVarnJobStepLogsRequest::descriptor(),
             api::varn::CompleteVarnJobStepLogsRequest::descriptor(),
             api::varn::VarnRunnerSelfDeleteRequest::descriptor()}),
      replies_({api::varn::VarnRunnerPollResponse::descriptor(),
                api::varn::StartVarnJobStepLogsResponse::descriptor()}),
      direct_replies_({api::varn::VarnRunnerPollResponse::descriptor(),
                       api::varn::StartVarnJobStepLogsResponse::descriptor()}) {}

Client::~Client() = default;

std::unique_ptr<Client> Client::Create(core::Clock& clock, std::string server) {
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<Client>(
      new Client(clock, std::move(server), httpclient::RunnerTransport()));
}

void Client::SetIdleCallback(IdleCallback callback) { idle_callback_ = std::move(callback); }

void Client::SetPolledCallback(PolledCallback callback) { polled_callback_ = std::move(callback); }

void Client::SetJobEndedCallback(JobEndedCallback callback) {
  job_ended_callback_ = std::move(callback);
}

void Client::SetAuthInfo(std::string runner_id, std::string organization_id,
                         crypto::PrivateKey key) {
  // All three parts change under one lock, so a reader never pairs a new id with an old key.
  core::MutexLock lock(identity_mu_);
  identity_ = Identity{std::move(runner_id), std::move(organization_id), std::move(key)};
}

core::Status Client::LoadAuthFromPrivateKeyPem(std::string runner_id, std::string organization_id,
                                               std::string_view pem) {
  auto key = crypto::LoadPrivateKey(pem);
  if (!key) return core::Fail(core::Wrap(key.error(), "failed to load private key"));
  // Reached only with a parsed key: a bad PEM leaves the identity as it was.
  SetAuthInfo(std::move(runner_id), std::move(organization_id), std::move(*key));
  return core::Ok();
}

Client::Identity Client::CurrentIdentity() const {
  core::MutexLock lock(identity_mu_);
  return identity_;
}

core::Result<std::string> Client::GenerateRunnerToken(const Identity& id,
                                                      core::WallTime now) const {
  // Until SetAuthInfo has run there is no key, and nothing is signed or counted.
  if (!id.key) return core::Fail(ErrAuthNotConfigured());
  runner_tokens_signed_.fetch_add(1);
  auto token = auth::GenerateJwt(id.runner_id, id.organization_id, server_, *id.key,
                                 kRunnerTokenLifetime, now);
  if (!token) return core::Fail(core::Wrap(token.error(), "failed to generate JWT"));
  return token;
}

core::Status Client::MakeRequest(const core::Context& ctx, const std::string& method,
                                 const std::string& path, const google::protobuf::Message* request,
                                 google::protobuf::Message* reply, const std::string& token,
                                 std::chrono::nanoseconds timeout,
                                 std::function<void()> on_connection) {
  httpclient::Request http;
  if (request != nullptr) {
    // The flat encoder comes first; a message it does not take goes to the general codec, whose
    // failure ends the call before anything is sent.
    if (auto flat = FlatReportJson(*request)) {
      http.body = std::move(*flat);
    } else {
      auto body = json_.ToJson(*request);
      if (!body) return core::Fail(core::Wrap(body.error(), "failed to marshal request"));
      http.body = std::move(*body);
    }
  }
  http.method = method;
  http.url = server_ + path;
  // The call's own time-out is the exchange's, which ends it as a context
  // of the call's would (the client's own limit lies above every call's).
  http.timeout = std::min<std::chrono::nanoseconds>(timeout, kHttpClientTimeout);
  http.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  http.on_connection = std::move(on_connection);
  // A poll's reply can hold megabytes of job: its text is kept in blocks,
  // each freed as soon as it is decoded.
  http.body_in_blocks = true;

  auto response = transport_->RoundTrip(ctx, http);
  if (!response) {
    if (httpclient::IsResponseBodyError(response.error())) {
      return core::Fail(core::Wrap(response.error(), "failed to read response"));
    }
    return core::Fail(core::Wrap(response.error(), "request failed"));
  }

  // Only these two count as success: a 201 or a 302 ends in the HTTP error at the bottom, with its
  // body as text.
  if (response->status == 200 || response->status == 204) {
    if (response->status == 200 && !response->body_blocks.empty()) {
      if (reply == nullptr) return core::Ok();
      // A small reply (a job's hand-out) is read directly; the rest, and
      // whatever the direct way leaves, by the codec.
      if (response->body_blocks.size() <= ReplyReader::kMaxText &&
          direct_replies_.TryRead(response->body_blocks.ToString(), *reply)) {
        return core::Ok();
      }
      // The blocks are moved into the codec here, so the response's body must not be read after
      // this.
      if (auto decoded = replies_.FromOwnedJson(std::move(response->body_blocks), *reply);
          !decoded) {
        return core::Fail(core::Wrap(decoded.error(), "failed to unmarshal response"));
      }
      return core::Ok();
    }
    // What is left is a 204 or a 200 without a body: success for a call that wants no reply,
    // ErrEmptyResponse for one that does.
    if (reply == nullptr) return core::Ok();
    return core::Fail(core::Error::Wrapped(
        ErrEmptyResponse().Message() + " for " + method + " " + path, ErrEmptyResponse()));
  }
  return core::Fail(HttpError(response->status, response->body_blocks.ToString()));
}

core::Status Client::SendJobRequest(const core::Context& ctx, const std::string& path,
                                    const google::protobuf::Message& message,
                                    const std::string& token) {
  return MakeRequest(ctx, "POST", path, &message, nullptr, token, kRequestTimeout);
}

core::Result<std::optional<api::varn::VarnRunnerPollResponse>> Client::Poll(
    const core::Context& ctx, PollTokens& tokens) {
  const Identity id = CurrentIdentity();
  auto token = tokens.Take();
  if (!token) return core::Fail(token.error());

  std::function<void()> on_connection;
  // Set only while a run of failures has not been logged as over. The line is due as soon as there
  // is a connection, not when the poll returns, as the service may hold the poll for most of its
  // 55 s.
  if (backoff_.ShouldLogRecovery()) {
    // Runs on this task, inside the exchange: the back-off is not shared.
    on_connection = [this] {
      // Checked again so that a second call within the same exchange logs nothing.
      if (!backoff_.ShouldLogRecovery()) return;
      backoff_.MarkRecoveryLogged();
      logging::Info("Connection to server restored");
    };
  }

  api::varn::VarnRunnerPollRequest request;
  request.set_runner_id(id.runner_id);
  if (JobStatePtr job = CurrentJobState()) request.set_current_job_token(job->token);
  api::varn::VarnRunnerPollResponse reply;
  auto sent = MakeRequest(ctx, "POST", "/varn/runners/" + id.runner_id + ":poll", &request, &reply,
                          *token, kPollTimeout, std::move(on_connection));
  if (!sent) {
    // An empty answer is no failure: it becomes a success holding an empty optional, which the
    // caller can tell from an error.
    if (sent.error().Is(ErrEmptyResponse()))
      return std::optional<api::varn::VarnRunnerPollResponse>{};
    return core::Fail(sent.error());
  }
  return std::optional<api::varn::VarnRunnerPollResponse>(std::move(reply));
}

core::Status Client::RemoveRunner(const core::Context& ctx) {
  const Identity id = CurrentIdentity();
  // Without an id the path would end at "/varn/runners/" and name no runner, so this is refused
  // before a token is signed.
  if (id.runner_id.empty() || !id.key) return core::Fail(ErrAuthNotConfigured());
  auto token = GenerateRunnerToken(id, clock_.WallNow());
  if (!token) return core::Fail(token.error());
  api::varn::VarnRunnerSelfDeleteRequest request;
  request.set_runner_id(id.runner_id);
  return MakeRequest(ctx, "DELETE", "/varn/runners/" + id.runner_id, &request, nullptr, *token,
                     kRequestTimeout);
}

JobStatePtr Client::SetJobState(std::string token, std::string org_id, std::string job_id,
                                core::CancelFunc cancel) {
  // The record is const and shared: whoever holds it keeps its token and ids even after a newer
  // one has taken its place.
  auto record = std::make_shared<const JobState>(
      JobState{std::move(token), std::move(org_id), std::move(job_id), std::move(cancel)});
  core::MutexLock lock(job_state_mu_);
  job_state_ = record;
  return record;
}

std::optional<std::string> Client::CancelJob() {
  JobStatePtr job = CurrentJobState();
  if (!job) return std::nullopt;
  // Runs after CurrentJobState has released the lock, so a cancel function may itself ask for the
  // job state. The local pointer keeps the record alive meanwhile.
  if (job->cancel) job->cancel();
  return job->job_id;
}

bool Client::ClearJobState(const JobStatePtr& job) {
  JobStatePtr cleared;  // released outside the lock
  // Declared after `cleared` and so destroyed before it: the record, with its cancel function, is
  // freed once the mutex is open.
  core::MutexLock lock(job_state_mu_);
  // Compares pointers, not ids, so a late clear by an old job's task cannot remove its successor.
  if (job_state_ != job) return false;
  cleared = std::move(job_state_);  // leaves it empty
  return true;
}

JobStatePtr Client::CurrentJobState() const {
  core::MutexLock lock(job_state_mu_);
  return job_state_;
}

}  // namespace runner::broker
