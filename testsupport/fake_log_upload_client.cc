/*
 * Stands in for a log upload client in tests: it records start and complete calls and answers them
 * from settings that the test makes. Start calls hand out URLs built on the base URL, or a
 * scripted outcome queued for their sequence; complete calls can be held, then succeed or fail.
 * One mutex guards the records and settings, and one condition variable wakes both the tests
 * waiting for calls and the held completions.
 */
#include "testsupport/fake_log_upload_client.h"

#include <utility>

#include "testsupport/eventually.h"

namespace testsupport {

using core::Context;
using core::Result;
using core::Status;

FakeLogUploadClient::FakeLogUploadClient(std::string base_url) : base_url_(std::move(base_url)) {}

// The request number makes the URLs of a repeated start differ from the earlier ones, though step
// and sequence are the same.
std::string FakeLogUploadClient::UrlFor(int32_t step_index, int64_t sequence,
                                        size_t request) const {
  return base_url_ + "/logs/step-" + std::to_string(step_index) + "/" + std::to_string(sequence) +
         ".jsonl.gz?X-Amz-Expires=900&X-Amz-Request=" + std::to_string(request) +
         "&X-Amz-Signature=" + kSecret;
}

// Outcomes queue up per sequence and each start call takes one, so scripting kError once makes the
// first start fail and the next answer normally.
void FakeLogUploadClient::ScriptStart(int64_t sequence, StartOutcome outcome) {
  std::lock_guard lock(mu_);
  scripted_[sequence].push_back(outcome);
}

void FakeLogUploadClient::SetFailCompletions(bool fail) {
  std::lock_guard lock(mu_);
  fail_completions_ = fail;
}

void FakeLogUploadClient::SetHoldCompletions(Hold hold) {
  // Held calls read the mode afresh on waking, so a change reaches those already waiting, not just
  // later ones.
  std::lock_guard lock(mu_);
  hold_ = hold;
  cv_.notify_all();
}

std::vector<FakeLogUploadClient::StartCall> FakeLogUploadClient::Starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

std::vector<FakeLogUploadClient::CompleteCall> FakeLogUploadClient::Completions() const {
  std::lock_guard lock(mu_);
  return completions_;
}

bool FakeLogUploadClient::WaitForStarts(size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return WaitFor(cv_, lock, timeout, [&] { return starts_.size() >= n; });
}

bool FakeLogUploadClient::WaitForCompletions(size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return WaitFor(cv_, lock, timeout, [&] { return completions_.size() >= n; });
}

int FakeLogUploadClient::HeldCompletions() const {
  std::lock_guard lock(mu_);
  return held_;
}

Status FakeLogUploadClient::CompleteVarnJobStepLogs(const Context& ctx, int32_t step_index,
                                                    int64_t sequence, bool final) {
  // Wakes a held call when its context ends. Registered before the lock is
  // taken (it runs at once when the context has already ended) and dropped
  // after it is released (dropping waits for a running callback).
  auto registration = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Recorded before any hold or failure, so the count covers attempts, including those that end in
  // an error.
  completions_.push_back({step_index, sequence, final});
  cv_.notify_all();
  auto ended = [&] { return hold_ == Hold::kUntilContextEnds && ctx.Done(); };
  if (hold_ != Hold::kNone) {
    ++held_;
    cv_.notify_all();
    // Unless the mode is kUntilContextEnds, the end of the context does not end the wait; only a
    // switch to kNone does.
    cv_.wait(lock, [&] { return hold_ == Hold::kNone || ended(); });
    --held_;
    // A mode other than kNone here means the wait ended through ended(), so the context is done
    // and has an error to wrap. If the hold was lifted as well, the release wins.
    if (hold_ != Hold::kNone) {
      lock.unlock();
      return core::Fail(core::Wrap(*ctx.Err(), "complete held"));
    }
  }
  // Read after the hold, so a test can choose failure while the call is still held.
  bool fail = fail_completions_;
  lock.unlock();
  if (fail) return core::Fail("complete refused");
  return core::Ok();
}

Result<std::optional<api::varn::StartVarnJobStepLogsResponse>>
FakeLogUploadClient::StartVarnJobStepLogs(const Context& ctx, int32_t step_index, int64_t sequence,
                                          int32_t count) {
  std::optional<StartOutcome> outcome;
  size_t request;
  {
    std::lock_guard lock(mu_);
    starts_.push_back({step_index, sequence, count});
    // Taken after the push under the same lock, so numbers start at 1 and concurrent calls get
    // different ones.
    request = starts_.size();
    cv_.notify_all();
    auto it = scripted_.find(sequence);
    if (it != scripted_.end() && !it->second.empty()) {
      outcome = it->second.front();
      it->second.pop_front();
    }
  }
  // Checked after the recording, so a start with an ended context still counts and uses up its
  // scripted outcome.
  if (auto s = ctx.Check(); !s) return core::Fail(s.error());
  api::varn::StartVarnJobStepLogsResponse response;
  int64_t first = sequence;
  if (outcome) {
    switch (*outcome) {
      case StartOutcome::kError:
        return core::Fail("start refused");
      case StartOutcome::kNoResponse:
        return std::optional<api::varn::StartVarnJobStepLogsResponse>();
      case StartOutcome::kEmptyList:
        return response;
      case StartOutcome::kSequenceMismatch:
        // Shifts the whole run: sequence 5 with count 2 yields URLs for 6 and 7.
        first = sequence + 1;
        break;
      case StartOutcome::kUrl:
        break;
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    auto* url = response.add_urls();
    url->set_sequence(first + i);
    url->set_url(UrlFor(step_index, first + i, request));
  }
  return response;
}

}  // namespace testsupport
