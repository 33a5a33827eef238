// A scriptable LogUploadClient for the tests of the step log writer and of
// its users (the executors, the job handler's error report).
//
// StartVarnJobStepLogs answers with one URL per asked chunk under `base_url`
// (normally an ObjectStore's), each carrying a secret signature in its query
// (kSecret) so tests can prove the URL never reaches a log line or an error,
// and the number of the request, so that a fresh URL differs from the last.
// Replies for a given chunk can be scripted; every call is recorded.
// CompleteVarnJobStepLogs records each call and can be made to fail, or to
// hold until released (or until the caller's context ends).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runner/output/log_upload_client.h"

namespace testsupport {

class FakeLogUploadClient : public runner::output::LogUploadClient {
 public:
  static constexpr const char* kSecret = "sig-5ecret-d0-not-log";

  enum class StartOutcome {
    kError,             // the call fails with "start refused"
    kNoResponse,        // success without a reply
    kEmptyList,         // a reply without URLs
    kSequenceMismatch,  // a URL for the next chunk instead
    kUrl,               // the usual answer (to script a later request)
  };

  struct StartCall {
    int32_t step_index;
    int64_t sequence;
    int32_t count;
  };
  struct CompleteCall {
    int32_t step_index;
    int64_t sequence;
    bool final;
    friend bool operator==(const CompleteCall&, const CompleteCall&) = default;
  };

  explicit FakeLogUploadClient(std::string base_url);

  // The next request for chunk `sequence` gets `outcome` (queued per chunk).
  void ScriptStart(int64_t sequence, StartOutcome outcome);

  // Completion calls fail with "complete refused" while set.
  void SetFailCompletions(bool fail);
  enum class Hold {
    kNone,
    // Calls wait until released or until their context ends.
    kUntilContextEnds,
    // Calls wait until released, whatever their context: a client that
    // overstays its time-out.
    kUntilReleased,
  };
  void SetHoldCompletions(Hold hold);

  std::vector<StartCall> Starts() const;
  // Waits for at least `n` URL requests; false after `timeout`.
  bool WaitForStarts(size_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(30)) const;
  // Every completion call as it arrived (held ones too).
  std::vector<CompleteCall> Completions() const;
  // Waits for at least `n` completion calls to arrive; false after `timeout`.
  bool WaitForCompletions(size_t n,
                          std::chrono::nanoseconds timeout = std::chrono::seconds(30)) const;
  // Completion calls waiting at the hold now.
  int HeldCompletions() const;

  core::Status CompleteVarnJobStepLogs(const core::Context& ctx, int32_t step_index,
                                       int64_t sequence, bool final) override;
  core::Result<std::optional<api::varn::StartVarnJobStepLogsResponse>> StartVarnJobStepLogs(
      const core::Context& ctx, int32_t step_index, int64_t sequence, int32_t count) override;

 private:
  // The URL handed out for a chunk by the `request`th URL request.
  std::string UrlFor(int32_t step_index, int64_t sequence, size_t request) const;

  const std::string base_url_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<int64_t, std::deque<StartOutcome>> scripted_;
  std::vector<StartCall> starts_;
  std::vector<CompleteCall> completions_;
  bool fail_completions_ = false;
  Hold hold_ = Hold::kNone;
  int held_ = 0;
};

}  // namespace testsupport
