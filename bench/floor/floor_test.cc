// The floor pays what the runner pays on the wire: the same job handed to
// the built runner and to the floor, each on a double of its own, gives the
// same requests in the same order (method, target, headers, body), once the
// parts that differ from run to run are put aside (the port, the job
// token, the times of a runner token, a log URL's signature, a log entry's
// date), and the same step log.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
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
                   const std::string& url, std::string* streams = nullptr) {
  auto put_aside = [&](std::string s) {
    for (const auto& [from, to] : {std::pair{job_token, std::string("<job token>")},
                                   std::pair{url, std::string("<service>")}}) {
      for (size_t at; !from.empty() && (at = s.find(from)) != std::string::npos;) {
        s.replace(at, from.size(), to);
      }
    }
    return s;
  };
  std::string path = c.http.path;
  if (c.call == Call::kLogUpload) path = path.substr(0, path.rfind('/') + 1) + "<n>";
  std::string out = c.http.method + " " + path;
  if (!c.http.query.empty()) out += "?<query>";
  out += "\n";
  for (const auto& [name, value] : c.http.headers) {
    std::string v = value;
    if (name == "Host") v = "<host>";
    if (name == "Authorization" && c.call == Call::kPoll) v = NormalRunnerToken(value.substr(7));
    // A compressed chunk's size follows its dates.
    if (name == "Content-Length" && c.call == Call::kLogUpload) v = "<size>";
    // The chunk's number can take more digits.
    if (name == "Content-Length" && c.call == Call::kCompleteStepLogs) v = "<size>";
    out += "  " + name + ": " + put_aside(v) + "\n";
  }
  if (c.call == Call::kLogUpload) {
    // The chunk's entries, their dates put aside, standard output's before
    // standard error's: how the two pipes' reads interleave is not the
    // program's.
    const std::string entries = testsupport::Gunzip(c.http.body);
    for (size_t at = 0; at < entries.size();) {
      size_t end = entries.find('\n', at);
      end = end == std::string::npos ? entries.size() : end + 1;
      std::string entry = entries.substr(at, end - at);
      at = end;
      if (entry.starts_with("{\"date\":\"")) entry.replace(9, entry.find('"', 9) - 9, "<date>");
      if (streams != nullptr) {
        streams[entry.find("\"stream\":\"stderr\"}") == std::string::npos ? 0 : 1] += entry;
      }
    }
    out += "  <gzip>\n";
  } else {
    std::string body = put_aside(c.http.body);
    if (const size_t at = body.find("\"sequence\":\""); at != std::string::npos) {
      body.replace(at + 12, body.find('"', at + 12) - at - 12, "<n>");
    }
    out += "  " + body + "\n";
  }
  return out;
}

// The step and the chunk a log call names (an upload's path ends in both).
std::pair<int, int> StepAndSequence(const testsupport::RecordedCall& c) {
  if (c.call == Call::kLogUpload) {
    const std::string& path = c.http.path;
    const size_t last = path.rfind('/');
    const size_t step = path.rfind('/', last - 1);
    return {std::stoi(path.substr(step + 1, last - step - 1)), std::stoi(path.substr(last + 1))};
  }
  return {c.step, std::stoi(c.body.value("sequence", std::string("0")))};
}

// What one program sent for `job`: each job call in order, a log call's
// chunk number put aside; the log's entries in all its chunks, and its
// chunks' numbers (the calls of a chunk); and the polls apart, as they
// overlap the job: the one before the job and the first one that carried
// the job's token. Where the log is cut into chunks is the pipes' timing
// (a chunk goes up when the upload is free to take it), so the
// comparison holds to the calls' forms, the entries, and the numbers'
// order, not to how many chunks there are.
struct Sent {
  std::vector<std::string> job_calls;
  std::set<std::string> log_calls;
  std::string streams[2];
  // Per step: URL requests, uploads and confirmations, by chunk number in
  // the order sent; the final confirmation's number apart.
  struct Chunks {
    std::vector<int> urls, uploads, confirmed;
    int final_sequence = 0;
  };
  std::map<int, Chunks> chunks;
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
    const std::string text = Normal(c, job.job_token(), service.Url(), sent.streams);
    if (c.call != Call::kStartStepLogs && c.call != Call::kLogUpload &&
        c.call != Call::kCompleteStepLogs) {
      sent.job_calls.push_back(text);
      continue;
    }
    const auto [step, sequence] = StepAndSequence(c);
    Sent::Chunks& chunks = sent.chunks[step];
    if (c.call == Call::kCompleteStepLogs && c.body.value("final", false)) {
      chunks.final_sequence = sequence;
      sent.job_calls.push_back(text);
      continue;
    }
    sent.log_calls.insert(text);
    (c.call == Call::kStartStepLogs ? chunks.urls
     : c.call == Call::kLogUpload   ? chunks.uploads
                                    : chunks.confirmed)
        .push_back(sequence);
  }
  return sent;
}

// Per step, chunks 1..n, each asked for, put and confirmed once and in
// order, and the final confirmation naming the last; a chunk still
// uploading when the step ends is confirmed by the final alone.
void ExpectWholeLogs(const Sent& sent) {
  for (const auto& [step, chunks] : sent.chunks) {
    SCOPED_TRACE("step " + std::to_string(step));
    std::vector<int> numbers(chunks.uploads.size());
    for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<int>(i) + 1;
    EXPECT_EQ(chunks.urls, numbers);
    EXPECT_EQ(chunks.uploads, numbers);
    EXPECT_EQ(chunks.final_sequence, static_cast<int>(numbers.size()));
    std::vector<int> confirmed = chunks.confirmed;
    if (confirmed.size() == numbers.size() && !confirmed.empty()) confirmed.pop_back();
    if (!numbers.empty()) numbers.pop_back();
    EXPECT_EQ(confirmed, numbers);
  }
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
    EXPECT_EQ(floor.log_calls, runner.log_calls) << floor.log;
    EXPECT_EQ(floor.streams[0], runner.streams[0]) << floor.log;
    EXPECT_EQ(floor.streams[1], runner.streams[1]) << floor.log;
    {
      SCOPED_TRACE("floor");
      ExpectWholeLogs(floor);
    }
    {
      SCOPED_TRACE("runner");
      ExpectWholeLogs(runner);
    }
  }
}

}  // namespace
