// The floor pays what the runner pays on the wire: the same job handed to
// the built runner and to the floor, each on a double of its own, gives the
// same requests in the same order (method, target, headers, body), once the
// parts that differ from run to run are put aside (the port, the job
// token, the times of a runner token, a log URL's signature, a log entry's
// date), and the same step log.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testsupport/base64.h"
#include "testsupport/child_process.h"
#include "testsupport/job_service.h"
#include "testsupport/object_store.h"
#include "testsupport/registered_runner.h"
#include "testsupport/sample_job.h"
#include "testsupport/scratch_cgroup.h"
#include "testsupport/temp_dir.h"

namespace {

using nlohmann::json;
using testsupport::Call;

// A runner token's header and claims with its times put aside (they must
// still be a 60 s token issued now); its signature by its length.
std::string NormalRunnerToken(const std::string& token) {
  const size_t a = token.find('.'), b = token.rfind('.');
  if (a == std::string::npos || a == b) return "<not a JWS: " + token + ">";
  auto header = testsupport::DecodeBase64(token.substr(0, a), testsupport::Base64Form::kRawUrl);
  auto claims =
      testsupport::DecodeBase64(token.substr(a + 1, b - a - 1), testsupport::Base64Form::kRawUrl);
  if (!header || !claims) return "<bad base64url>";
  json c = json::parse(*claims, nullptr, false);
  if (!c.is_object() || !c.contains("iat") || !c.contains("exp")) return "<bad claims>";
  // The claims' text as sent, with the three numbers replaced.
  std::string text = *claims;
  for (const char* key : {"iat", "nbf", "exp"}) {
    const std::string k = std::string("\"") + key + "\":";
    const size_t at = text.find(k);
    if (at == std::string::npos) continue;
    size_t end = at + k.size();
    while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) ++end;
    text.replace(at + k.size(), end - at - k.size(), "<t>");
  }
  return *header + "." + text + "." + std::to_string(token.size() - b - 1) + " signature bytes";
}

// One request as the comparison sees it.
std::string Normal(const testsupport::RecordedCall& c, const std::string& job_token,
                   const std::string& url) {
  auto put_aside = [&](std::string s) {
    for (const auto& [from, to] : {std::pair{job_token, std::string("<job token>")},
                                   std::pair{url, std::string("<service>")}}) {
      for (size_t at; !from.empty() && (at = s.find(from)) != std::string::npos;) {
        s.replace(at, from.size(), to);
      }
    }
    return s;
  };
  std::string out = c.http.method + " " + c.http.path;
  if (!c.http.query.empty()) out += "?<query>";
  out += "\n";
  for (const auto& [name, value] : c.http.headers) {
    std::string v = value;
    if (name == "Host") v = "<host>";
    if (name == "Authorization" && c.call == Call::kPoll) v = NormalRunnerToken(value.substr(7));
    // A compressed chunk's size follows its dates.
    if (name == "Content-Length" && c.call == Call::kLogUpload) v = "<size>";
    out += "  " + name + ": " + put_aside(v) + "\n";
  }
  if (c.call == Call::kLogUpload) {
    // The chunk's entries, their dates put aside, standard output's before
    // standard error's: how the two pipes' reads interleave is not the
    // program's.
    const std::string entries = testsupport::Gunzip(c.http.body);
    std::string streams[2];
    for (size_t at = 0; at < entries.size();) {
      size_t end = entries.find('\n', at);
      end = end == std::string::npos ? entries.size() : end + 1;
      std::string entry = entries.substr(at, end - at);
      at = end;
      if (entry.starts_with("{\"date\":\"")) entry.replace(9, entry.find('"', 9) - 9, "<date>");
      streams[entry.find("\"stream\":\"stderr\"}") == std::string::npos ? 0 : 1] += entry;
    }
    out += "  <gzip>" + streams[0] + streams[1];
  } else {
    out += "  " + put_aside(c.http.body) + "\n";
  }
  return out;
}

// What one program sent for `job`: each job call and log upload in order;
// and the polls apart, as they overlap the job: the one before the job and
// the first one that carried the job's token.
struct Sent {
  std::vector<std::string> job_calls;
  // The confirmations of chunks (not the final one): they go out beside the
  // next chunk's URL request and upload, so only their own order counts.
  std::vector<std::string> confirmations;
  std::string idle_poll, busy_poll;
  std::string log;  // the stderr of the program, for a failure's message
};

Sent RunJob(const std::string& exe, const std::string& script) {
  testsupport::JobService service({.poll_hold = std::chrono::milliseconds(300)});
  testsupport::TempDir dir;
  testsupport::WriteRegisteredRunner(service, dir);
  testsupport::ChildProcess child({exe, "run"},
                                  {.cwd = dir.str(), .env = std::nullopt, .stdin_text = ""});
  Sent sent;
  if (!service.WaitForHeldPoll()) return sent;
  auto job = script.empty() ? testsupport::SampleNativeJob(service, "job-1")
                            : testsupport::ShellJob(service, "job-1", script);
  service.QueuePoll(testsupport::PollReply::Job(job));
  const bool done = service.WaitForCalls(Call::kCompleteJob, 1);
  // A poll after the job's end, so that one made during it was answered.
  const size_t polls = service.Calls(Call::kPoll).size();
  if (done) service.WaitForCalls(Call::kPoll, polls + 1);
  child.Signal(SIGTERM);
  child.Wait();
  sent.log = child.Err();
  bool before_job = true;
  for (const auto& c : service.Calls()) {
    if (c.call == Call::kPoll) {
      const std::string text = Normal(c, job.job_token(), service.Url());
      const bool busy = c.http.body.find("current_job_token") != std::string::npos;
      if (before_job && sent.idle_poll.empty()) sent.idle_poll = text;
      if (busy && sent.busy_poll.empty()) sent.busy_poll = text;
      continue;
    }
    before_job = false;
    const bool confirmation = c.call == Call::kCompleteStepLogs &&
                              c.http.body.find("\"final\":true") == std::string::npos;
    (confirmation ? sent.confirmations : sent.job_calls)
        .push_back(Normal(c, job.job_token(), service.Url()));
  }
  return sent;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s;
  return out;
}

// A step that prints nothing (the hand-out and per-step benchmarks' step),
// the sample job (both streams, the output file, two steps), and a step
// whose output spans several chunks, has escapes and bytes that are not
// UTF-8, and ends in a line without an end longer than the cap (one that
// ends is cut where the reads happen to fall, in both).
TEST(FloorTest, SendsTheRunnersRequests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"silent step", "true"},
      {"sample job", ""},
      {"long output",
       "i=0; while [ $i -lt 3000 ]; do printf '%s <tag> & \"q\" \\\\ \\t\\001\\b\\f \\377 line "
       "%d\\n' "
       "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefgh"
       "ijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz"
       "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz $i; i=$((i+1)); "
       "done; echo to stderr >&2; head -c 200000 /dev/zero | tr '\\0' x"},
  };
  // The floor runs each step in the job's cgroup; where none may be made,
  // there is no floor.
  if (auto cgroup = testsupport::ScratchCgroup::Make(); !cgroup) {
    GTEST_SKIP() << "no cgroup of our own: " << cgroup.error().Message();
  }
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    const Sent runner = RunJob(RUNNER_EXE, script);
    const Sent floor = RunJob(FLOOR_EXE, script);
    ASSERT_FALSE(runner.job_calls.empty()) << runner.log;
    EXPECT_EQ(floor.idle_poll, runner.idle_poll) << floor.log;
    EXPECT_EQ(floor.busy_poll, runner.busy_poll) << floor.log;
    EXPECT_EQ(Joined(floor.job_calls), Joined(runner.job_calls)) << floor.log;
    EXPECT_EQ(Joined(floor.confirmations), Joined(runner.confirmations)) << floor.log;
  }
}

}  // namespace
