/*
 * Plays the job service for a runner under test: it hands out scripted poll replies, checks tokens
 * and bodies as strictly as the tests need, and records the calls. Requests under the path prefix
 * enter at Dispatch, which works out the call from the path, may inject a fault, lets Serve
 * produce the outcome and records it before the reply leaves. Tests act from their own thread by
 * queueing replies and waiting for calls. Both sides share the runners, job tokens, queues and
 * call list under mu_, and cv_ announces changes to them. mu_ is not recursive, so helpers called
 * with it held, such as LogUrl, must not lock it.
 */
#include "testsupport/job_service.h"

#include <google/protobuf/util/json_util.h>

#include <memory>
#include <random>

#include "core/text.h"
#include "testsupport/base64.h"
#include "testsupport/eventually.h"
#include "testsupport/signing.h"

namespace testsupport {
namespace {

using nlohmann::json;

// Poll and RemoveRunner share this body so that an unknown runner gets the same 404 from both.
// Unlike the replies of ErrorReply it carries a code beside the message.
std::string_view kRunnerDoesNotExistBody =
    R"({"code":"not_found","message":"runner does not exist"})";

HttpReply JsonReply(int status, std::string body) {
  return HttpReply{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

HttpReply ErrorReply(int status, const std::string& message) {
  return JsonReply(status, json{{"message", message}}.dump());
}

// Gives two hex digits per byte, so 8 bytes make 16 digits. The generator is shared by all threads
// and has its own mutex, which lets LogUrl call this while mu_ is held.
std::string RandomHex(size_t bytes) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  std::string random(bytes, '\0');
  for (char& b : random) b = static_cast<char>(rng() & 0xff);
  return core::HexEncode(random);
}

// Throws when the message cannot be converted, so a bad assignment fails in the test that builds
// the PollReply and not later in a poll.
std::string MessageJson(const google::protobuf::Message& message) {
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(message, &out);
  if (!status.ok()) throw std::runtime_error("job service double: " + status.ToString());
  return out;
}

// "a:b" -> {"a", "b"}; no colon: {text, ""}.
std::pair<std::string, std::string> SplitVerb(const std::string& segment) {
  // The last colon counts: "7:start" gives {"7", "start"}, and "a:b:c" gives {"a:b", "c"}.
  size_t colon = segment.rfind(':');
  if (colon == std::string::npos) return {segment, ""};
  return {segment.substr(0, colon), segment.substr(colon + 1)};
}

std::optional<int> ParseIndex(const std::string& text) {
  // Nine digits at most, since 999999999 still fits an int and std::stoi then cannot throw. Signs
  // and blanks are refused by the digit check; Dispatch turns a refusal into step -1.
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::stoi(text);
}

// A JSON member that should hold a text (or, for 64-bit values, a text of
// digits or a number); empty when absent.
std::string TextMember(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) return "";
  const json& v = body.at(key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  // A value of another type becomes a marker such as "<array>" instead of "", so that a comparison
  // with an id fails and the member does not pass for an absent one.
  return "<" + std::string(v.type_name()) + ">";
}

}  // namespace

std::string_view CallName(Call call) {
  switch (call) {
    case Call::kRegister:
      return "register";
    case Call::kPoll:
      return "poll";
    case Call::kRemoveRunner:
      return "remove runner";
    case Call::kStartStep:
      return "start step";
    case Call::kCompleteStep:
      return "complete step";
    case Call::kStartStepLogs:
      return "start step logs";
    case Call::kCompleteStepLogs:
      return "complete step logs";
    case Call::kCompleteJob:
      return "complete job";
    case Call::kLogUpload:
      return "log upload";
    case Call::kUnknown:
      break;
  }
  return "unknown";
}

PollReply PollReply::Job(const api::varn::VarnRunnerAssignedJob& assignment) {
  api::varn::VarnRunnerPollResponse response;
  *response.mutable_job() = assignment;
  PollReply r;
  r.reply_ = JsonReply(200, MessageJson(response));
  // Kept beside the reply so that Poll can register the job's token at delivery. The other
  // factories leave it empty: a job sent through Json or Http needs AllowJobToken.
  r.assignment_ = assignment;
  return r;
}

PollReply PollReply::Cancel(std::string reason) {
  PollReply r;
  r.reply_ = JsonReply(200, json{{"cancel", reason}}.dump());
  return r;
}

PollReply PollReply::NoWork() {
  PollReply r;
  r.reply_ = HttpReply{.status = 204};
  return r;
}

PollReply PollReply::Json(std::string body) {
  PollReply r;
  r.reply_ = JsonReply(200, std::move(body));
  return r;
}

PollReply PollReply::Http(HttpReply reply) {
  PollReply r;
  r.reply_ = std::move(reply);
  return r;
}

JobService::JobService(JobServiceOptions options, core::Clock& clock)
    : options_(std::move(options)), clock_(clock) {
  // A single route takes all calls below the prefix, and Dispatch tells them apart. It runs on the
  // connections' threads, several at a time.
  server_.Handle("*", options_.path_prefix + "/{rest...}",
                 [this](const HttpRequest& request) { return Dispatch(request); });
}

JobService::~JobService() {
  {
    std::lock_guard lock(mu_);
    // Held polls wait on cv_, which the server's Stop knows nothing about. The flag is set and
    // announced first so that they return at once; otherwise Stop, which joins their threads,
    // would sit out the rest of poll_hold.
    stopping_ = true;
  }
  cv_.notify_all();
  server_.Stop();
}

// Takes no lock, so it may be called with mu_ held. Runner tokens must name exactly this URL as
// their audience, host name and prefix included.
std::string JobService::Url() const {
  if (options_.host_name.empty()) return server_.Url() + options_.path_prefix;
  return "http://" + options_.host_name + ":" + std::to_string(server_.Port()) +
         options_.path_prefix;
}

void JobService::AddRunner(const std::string& runner_id, const std::string& organization_id,
                           const std::string& public_key_pem) {
  std::lock_guard lock(mu_);
  runners_[runner_id] = Runner{organization_id, public_key_pem};
}

void JobService::DeleteRunner(const std::string& runner_id) {
  // Later polls and removals of this runner get 404. Job tokens are kept apart from runners, so
  // calls for a job already handed out still pass.
  std::lock_guard lock(mu_);
  runners_.erase(runner_id);
}

bool JobService::HasRunner(const std::string& runner_id) const {
  std::lock_guard lock(mu_);
  return runners_.contains(runner_id);
}

std::string JobService::PublicKey(const std::string& runner_id) const {
  std::lock_guard lock(mu_);
  auto it = runners_.find(runner_id);
  return it == runners_.end() ? "" : it->second.public_key_pem;
}

api::varn::VarnRunnerAssignedJob JobService::NewAssignment(const std::string& job_id, int steps,
                                                           const std::string& organization_id) {
  api::varn::VarnRunnerAssignedJob assignment;
  assignment.set_job_token("job-token-" + job_id + "-" + RandomHex(8));
  api::varn::VarnJob* job = assignment.mutable_job();
  job->set_id(job_id);
  job->set_organization_id(organization_id);
  job->set_name("job " + job_id);
  api::varn::VarnJobDefinition* definition = assignment.mutable_definition();
  for (int i = 0; i < steps; ++i) {
    definition->add_steps()->mutable_command()->add_command("true");
  }
  // The token is valid from here on, before any poll delivers the job, so a test can make job
  // calls directly.
  AllowJobToken(organization_id, job_id, assignment.job_token());
  return assignment;
}

void JobService::AllowJobToken(const std::string& organization_id, const std::string& job_id,
                               const std::string& token) {
  std::lock_guard lock(mu_);
  // One token per organization and job: a new one replaces the old, whose calls then get 401.
  job_tokens_[{organization_id, job_id}] = token;
}

void JobService::QueuePoll(PollReply reply) {
  {
    std::lock_guard lock(mu_);
    poll_script_.push_back(std::move(reply));
  }
  // Wakes all held polls, but each checks the script again under the lock: one takes the reply and
  // the others go on waiting.
  cv_.notify_all();
}

// Queued replies are used up one per call, and only by calls that passed the checks made before
// the queue is looked at; a call refused for its token leaves the queue alone. A poll already held
// watches the poll script alone, so a reply queued for kPoll goes to a later poll.
void JobService::QueueReply(Call call, HttpReply reply) {
  {
    std::lock_guard lock(mu_);
    queued_[call].push_back(std::move(reply));
  }
  cv_.notify_all();
}

void JobService::SetLogUploadBaseUrl(std::string url) {
  std::lock_guard lock(mu_);
  log_upload_base_ = std::move(url);
}

std::vector<RecordedCall> JobService::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<RecordedCall> JobService::Calls(Call call) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedCall> out;
  for (const auto& c : calls_) {
    if (c.call == call) out.push_back(c);
  }
  return out;
}

bool JobService::WaitForCalls(Call call, size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  // Calls are counted once they have an outcome, so a poll still being held is not among them.
  return WaitFor(cv_, lock, timeout, [&] {
    size_t count = 0;
    for (const auto& c : calls_) count += c.call == call ? 1 : 0;
    return count >= n;
  });
}

int JobService::HeldPolls() const {
  std::lock_guard lock(mu_);
  return held_polls_;
}

bool JobService::WaitForHeldPoll(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return WaitFor(cv_, lock, timeout, [&] { return held_polls_ > 0; });
}

void JobService::Record(RecordedCall call) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  cv_.notify_all();
}

HttpReply JobService::Dispatch(const HttpRequest& request) {
  RecordedCall call;
  call.http = request;
  call.body = json::parse(request.body, nullptr, false);
  // An empty body and one that is not JSON both end up as null; the raw text stays in call.http.
  if (call.body.is_discarded()) call.body = nullptr;
  if (auto auth = request.Header("Authorization"); auth && auth->starts_with("Bearer ")) {
    call.bearer = auth->substr(7);
  }

  std::string path = request.path.substr(options_.path_prefix.size());
  std::vector<std::string> seg = core::SplitString(path.substr(1), '/');
  const std::string& method = request.method;
  // The verb hangs on the last segment: "/varn/runners/r1:poll" splits into three segments, with
  // last "r1" and verb "poll".
  auto [last, verb] = SplitVerb(seg.empty() ? "" : seg.back());

  if (seg.size() == 5 && seg[0] == "v1" && seg[1] == "organizations" && seg[3] == "varn" &&
      seg[4] == "runners" && method == "POST") {
    call.call = Call::kRegister;
    call.organization_id = seg[2];
  } else if (seg.size() == 3 && seg[0] == "varn" && seg[1] == "runners") {
    call.runner_id = last;
    if (verb == "poll" && method == "POST") call.call = Call::kPoll;
    if (verb.empty() && method == "DELETE") call.call = Call::kRemoveRunner;
  } else if (seg.size() >= 6 && seg[0] == "v1" && seg[1] == "organizations" && seg[3] == "varn" &&
             seg[4] == "jobs" && method == "POST") {
    call.organization_id = seg[2];
    // The segment count tells the job calls apart: ".../jobs/j:complete" has 6,
    // ".../jobs/j/steps/3:start" has 8 and ".../jobs/j/steps/3/logs:start" has 9. In the last form
    // the index is in seg[7], since the last segment is "logs".
    if (seg.size() == 6 && verb == "complete") {
      call.call = Call::kCompleteJob;
      call.job_id = last;
    } else if (seg.size() == 8 && seg[6] == "steps") {
      call.job_id = seg[5];
      call.step = ParseIndex(last).value_or(-1);
      if (verb == "start") call.call = Call::kStartStep;
      if (verb == "complete") call.call = Call::kCompleteStep;
    } else if (seg.size() == 9 && seg[6] == "steps" && last == "logs") {
      call.job_id = seg[5];
      call.step = ParseIndex(seg[7]).value_or(-1);
      if (verb == "start") call.call = Call::kStartStepLogs;
      if (verb == "complete") call.call = Call::kCompleteStepLogs;
    }
  } else if (seg.size() == 5 && seg[0] == "log-uploads" && method == "PUT") {
    call.call = Call::kLogUpload;
    call.organization_id = seg[1];
    call.job_id = seg[2];
    call.step = ParseIndex(seg[3]).value_or(-1);
  }

  // Copied under the lock, so that InjectFaults can put in a new injector while this request goes
  // on with the old one.
  std::shared_ptr<FaultInjector> faults;
  {
    std::lock_guard lock(mu_);
    faults = faults_;
  }
  Fault fault = Fault::kNone;
  if (faults && call.call != Call::kRegister && call.call != Call::kPoll &&
      call.call != Call::kRemoveRunner && call.call != Call::kUnknown) {
    static constexpr Fault kKinds[] = {Fault::kServerError, Fault::kResetBefore, Fault::kResetAfter,
                                       Fault::kCutReply, Fault::kSlowReply};
    // The key says which piece of work the call is about, so a repeat of the same call has the
    // same key. Starting logs for step 2 of job j1 with sequence "5" gives: start step logs j1 2
    // "5", with the quotes, because the members are added as JSON.
    std::string key =
        std::string(CallName(call.call)) + " " + call.job_id + " " + std::to_string(call.step);
    if (call.body.is_object()) {
      for (const char* member : {"sequence", "final", "result"}) {
        if (call.body.contains(member)) key += " " + call.body[member].dump();
      }
    }
    // Uploads need the path to tell sequences apart. It excludes the query, whose random signature
    // would otherwise give a new key for each URL issued.
    if (call.call == Call::kLogUpload) key += " " + request.path;
    fault = faults->Draw(key, kKinds);
  }
  // These two faults strike before Serve: no state changes and no queued reply is used up, as if
  // the service had never handled the call. The others let the call take effect and then spoil the
  // reply.
  if (fault == Fault::kServerError || fault == Fault::kResetBefore) {
    HttpReply reply = fault == Fault::kServerError ? ErrorReply(503, "injected server error")
                                                   : HttpReply{.drop = true};
    call.refused = "injected " + std::string(FaultName(fault));
    call.status = reply.drop ? 0 : reply.status;
    Record(std::move(call));
    return reply;
  }
  // mu_ must be free here, because Serve and the methods it calls lock it themselves.
  Outcome outcome = Serve(call);
  if (fault != Fault::kNone) faults->ApplyAfterEffect(fault, outcome.reply);
  call.refused = outcome.refused;
  // Status 0 stands for a connection closed without a reply. It is read after the fault was
  // applied, so it reflects the altered reply.
  call.status = outcome.reply.drop ? 0 : outcome.reply.status;
  // Recording comes before the reply is sent, so a client that has its answer finds the call in
  // Calls(). The list is therefore ordered by completion: a held poll stands after calls that
  // arrived later but finished first.
  Record(std::move(call));
  return outcome.reply;
}

void JobService::InjectFaults(FaultPlan plan) {
  std::lock_guard lock(mu_);
  // A new injector starts with counts of its own; InjectedFaults reports only on the current one.
  faults_ = std::make_shared<FaultInjector>(plan);
}

std::map<Fault, int> JobService::InjectedFaults() const {
  std::shared_ptr<FaultInjector> faults;
  {
    std::lock_guard lock(mu_);
    faults = faults_;
  }
  return faults ? faults->Counts() : std::map<Fault, int>{};
}

JobService::Outcome JobService::Serve(RecordedCall& call) {
  Outcome outcome;
  switch (call.call) {
    case Call::kRegister:
      outcome = Register(call);
      break;
    case Call::kPoll: {
      // Poll gets the lock from here because it has to let go of it in between, for the signature
      // check and while it holds the poll. The other calls keep theirs from start to end.
      std::unique_lock lock(mu_);
      return Poll(call, lock);
    }
    case Call::kRemoveRunner:
      outcome = RemoveRunner(call);
      break;
    case Call::kStartStep:
    case Call::kCompleteStep:
    case Call::kStartStepLogs:
    case Call::kCompleteStepLogs:
    case Call::kCompleteJob:
      outcome = JobCall(call);
      break;
    case Call::kLogUpload:
      outcome = LogUpload(call);
      break;
    case Call::kUnknown:
      return {ErrorReply(404, "no such call: " + call.http.method + " " + call.http.path),
              "unknown call"};
  }
  return outcome;
}

JobService::Outcome JobService::Register(RecordedCall& call) {
  std::lock_guard lock(mu_);
  // Without a configured token any non-empty bearer token will do.
  const bool token_ok = options_.registration_token.empty()
                            ? !call.bearer.empty()
                            : call.bearer == options_.registration_token;
  if (!token_ok) return {ErrorReply(401, "invalid registration token"), "registration token"};
  // Looked at before the body, so a scripted reply also answers a registration that lacks a name
  // or key. No runner is added then.
  if (auto& q = queued_[Call::kRegister]; !q.empty()) {
    HttpReply reply = std::move(q.front());
    q.pop_front();
    return {reply, ""};
  }
  const std::string name = TextMember(call.body, "name");
  const std::string key = TextMember(call.body, "public_key");
  if (name.empty() || key.empty()) {
    return {ErrorReply(400, "name and public_key are required"), "body lacks name or public_key"};
  }
  // Each registration gets a new id, even for a name or key seen before. The stored key is the one
  // later runner tokens are verified with.
  std::string id = options_.runner_id_prefix + std::to_string(next_runner_++);
  runners_[id] = Runner{call.organization_id, key};
  call.runner_id = id;
  return {JsonReply(200, json{{"runner_id", id}}.dump()), ""};
}

// Returns "" for a good token and otherwise the first reason against it. It takes no lock and
// works on the runner passed in, so it can run with or without mu_ held.
std::string JobService::CheckRunnerToken(const std::string& token, const std::string& runner_id,
                                         const Runner& runner) const {
  std::vector<std::string> parts = core::SplitString(token, '.');
  if (parts.size() != 3) return "not a compact JWS";
  auto header_text = DecodeBase64(parts[0], Base64Form::kRawUrl);
  auto payload_text = DecodeBase64(parts[1], Base64Form::kRawUrl);
  auto signature = DecodeBase64(parts[2], Base64Form::kRawUrl);
  if (!header_text || !payload_text || !signature) return "bad base64url";
  json header = json::parse(*header_text, nullptr, false);
  json claims = json::parse(*payload_text, nullptr, false);
  if (!header.is_object() || !claims.is_object()) return "header or payload is not a JSON object";
  if (header.value("alg", "") != "RS256") return "alg is not RS256";
  // The signature covers the first two parts as sent, with the dot between them: for parts of 20
  // and 100 characters, the first 121 characters of the token.
  if (!VerifyRs256(runner.public_key_pem, token.substr(0, parts[0].size() + 1 + parts[1].size()),
                   *signature)) {
    return "signature does not verify with the registered key";
  }
  if (claims.value("runner_id", "") != runner_id) return "runner_id claim differs from the path";
  if (claims.value("organization_id", "") != runner.organization_id) {
    return "organization_id claim differs from the runner's organization";
  }
  if (claims.value("iss", "") != "varn://" + runner_id) return "iss is not varn://<runner id>";
  // The audience has to be an array with this one entry; a plain string with the same URL is
  // refused.
  const json want_aud = json::array({Url()});
  if (!claims.contains("aud") || claims["aud"] != want_aud) return "aud is not [server URL]";
  for (const char* k : {"iat", "nbf", "exp"}) {
    if (!claims.contains(k) || !claims[k].is_number_integer()) {
      return std::string(k) + " is not a whole number";
    }
  }
  const int64_t iat = claims["iat"], nbf = claims["nbf"], exp = claims["exp"];
  if (nbf != iat) return "nbf differs from iat";
  if (exp - iat != 60) return "lifetime is not 60 s";
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  // The skew helps only a token from a clock running ahead. With iat 1000, exp 1060 and a skew of
  // 5, the token passes from 995 to 1059; at 994 it is not yet valid and at 1060 it has expired.
  if (iat - now > options_.token_skew.count()) return "token is not yet valid";
  if (now >= exp) return "token expired";
  return "";
}

JobService::Outcome JobService::Poll(RecordedCall& call, std::unique_lock<std::mutex>& lock) {
  auto known = runners_.find(call.runner_id);
  if (known == runners_.end()) {
    return {JsonReply(404, std::string(kRunnerDoesNotExistBody)), "runner does not exist"};
  }
  // The signature's check takes a millisecond or so for a large key: a
  // service does not hold its other callers (a job's step reports) behind
  // it, and neither does this one.
  const Runner runner = known->second;
  lock.unlock();
  std::string why = CheckRunnerToken(call.bearer, call.runner_id, runner);
  lock.lock();
  if (!why.empty()) {
    return {ErrorReply(401, "invalid runner token: " + why), "runner token: " + why};
  }
  if (TextMember(call.body, "runner_id") != call.runner_id) {
    return {ErrorReply(400, "runner_id of the body differs from the path"), "body runner_id"};
  }
  if (auto& q = queued_[Call::kPoll]; !q.empty()) {
    HttpReply reply = std::move(q.front());
    q.pop_front();
    return {reply, ""};
  }
  if (poll_script_.empty()) {
    // The count is raised and announced before waiting, so WaitForHeldPoll returns once a poll is
    // really parked. The wait releases mu_, which lets QueuePoll and other calls in, and ends with
    // a scripted reply, with poll_hold running out or with the destructor's flag.
    ++held_polls_;
    cv_.notify_all();
    WaitFor(cv_, lock, options_.poll_hold, [&] { return stopping_ || !poll_script_.empty(); });
    --held_polls_;
  }
  // Still empty means that time ran out or the service is stopping; both look like a poll without
  // work.
  if (poll_script_.empty()) return {HttpReply{.status = 204}, ""};
  PollReply next = std::move(poll_script_.front());
  poll_script_.pop_front();
  if (next.assignment_) {
    const auto& a = *next.assignment_;
    // Registered again at delivery, so the token of the job handed out last is the valid one even
    // when several assignments were made for the same job.
    job_tokens_[{a.job().organization_id(), a.job().id()}] = a.job_token();
  }
  return {next.reply_, ""};
}

JobService::Outcome JobService::RemoveRunner(RecordedCall& call) {
  std::lock_guard lock(mu_);
  auto known = runners_.find(call.runner_id);
  if (known == runners_.end()) {
    return {JsonReply(404, std::string(kRunnerDoesNotExistBody)), "runner does not exist"};
  }
  if (std::string why = CheckRunnerToken(call.bearer, call.runner_id, known->second);
      !why.empty()) {
    return {ErrorReply(401, "invalid runner token: " + why), "runner token: " + why};
  }
  // A removal may come without a body, but one that is there has to name the same runner.
  if (!call.body.is_null() && TextMember(call.body, "runner_id") != call.runner_id) {
    return {ErrorReply(400, "runner_id of the body differs from the path"), "body runner_id"};
  }
  // A scripted reply ends the call before the erase, so the runner stays registered and can try
  // again. After a real removal a second attempt gets 404.
  if (auto& q = queued_[Call::kRemoveRunner]; !q.empty()) {
    HttpReply reply = std::move(q.front());
    q.pop_front();
    return {reply, ""};
  }
  runners_.erase(call.runner_id);
  return {JsonReply(200, "{}"), ""};
}

// Checks token, ids and step index, then accepts. No progress of a job is tracked: steps may come
// in any order or twice, and tests judge the sequence from Calls().
JobService::Outcome JobService::JobCall(RecordedCall& call) {
  std::lock_guard lock(mu_);
  auto token = job_tokens_.find({call.organization_id, call.job_id});
  if (token == job_tokens_.end() || call.bearer.empty() || call.bearer != token->second) {
    return {ErrorReply(401, "invalid job token"), "job token"};
  }
  if (!call.body.is_object()) return {ErrorReply(400, "body is not a JSON object"), "body"};
  if (TextMember(call.body, "organization_id") != call.organization_id ||
      TextMember(call.body, "job_id") != call.job_id) {
    return {ErrorReply(400, "organization_id or job_id of the body differs from the path"),
            "body ids"};
  }
  if (call.call != Call::kCompleteJob) {
    // A missing step_idx is step 0.
    const json& idx = call.body.contains("step_idx") ? call.body["step_idx"] : json(0);
    if (!idx.is_number_integer() || idx.get<int64_t>() != call.step) {
      return {ErrorReply(400, "step_idx of the body differs from the path"), "body step_idx"};
    }
  }
  if (auto& q = queued_[call.call]; !q.empty()) {
    HttpReply reply = std::move(q.front());
    q.pop_front();
    return {reply, ""};
  }
  if (call.call == Call::kStartStepLogs) {
    const std::string first = TextMember(call.body, "sequence");
    // A missing sequence counts as 0 and a missing count gives an empty list. Sequence "5" with
    // count 3 yields URLs for 5, 6 and 7, each sequence written as text, the JSON form of 64-bit
    // values in protobuf.
    const int64_t start = first.empty() ? 0 : std::stoll(first);
    const int64_t count = call.body.value("count", 0);
    json urls = json::array();
    for (int64_t s = start; s < start + count; ++s) {
      urls.push_back({{"sequence", std::to_string(s)}, {"url", LogUrl(call, s)}});
    }
    return {JsonReply(200, json{{"urls", urls}}.dump()), ""};
  }
  return {JsonReply(200, "{}"), ""};
}

JobService::Outcome JobService::LogUpload(RecordedCall&) {
  std::lock_guard lock(mu_);
  if (auto& q = queued_[Call::kLogUpload]; !q.empty()) {
    HttpReply reply = std::move(q.front());
    q.pop_front();
    return {reply, ""};
  }
  // The uploaded bytes are not stored separately; they remain in the body of the recorded request.
  return {HttpReply{.status = 200}, ""};
}

// Reads log_upload_base_, so the caller holds mu_. Without a base set by the test, uploads come
// back to this service, where Dispatch takes the path apart again; each URL gets a fresh
// signature, even for the same sequence.
std::string JobService::LogUrl(const RecordedCall& call, int64_t sequence) const {
  const std::string base = log_upload_base_.empty() ? Url() + "/log-uploads" : log_upload_base_;
  return base + "/" + call.organization_id + "/" + call.job_id + "/" + std::to_string(call.step) +
         "/" + std::to_string(sequence) + "?signature=" + RandomHex(8);
}

}  // namespace testsupport
