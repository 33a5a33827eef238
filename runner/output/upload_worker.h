// The threads that step log writers upload on: one set for all of `run`'s
// jobs (an UploadWorkerKeeper starts it at the first job prepared with a log
// client and keeps it to the end of `run`; an executor made without a
// keeper has a set of its own for its job), serving the writer of each
// step in turn, so that neither a step nor a job after the first starts a
// thread for its log. The upload thread starts with the worker; the other
// two with the first chunk that needs them: steps that print nothing start
// only the one. Between steps and between jobs its threads wait for work,
// polling nothing: a closed writer leaves nothing of itself with the
// worker.
//
// For every writer it serves the worker uploads the next chunk when the
// writer asks (a full chunk is waiting, or a Flush), when the writer's
// flush interval has passed since its last tick, and, once the writer
// closes, chunk after chunk until none is left or the writer's budget for
// it is spent (the writer's last pass). Writers with work take turns chunk
// by chunk, in the order they last had a turn. Beside the uploads, a thread
// of its own confirms the uploaded chunks in the order they went up, so
// that the next chunk goes up while one is confirmed, and another makes a
// chunk's URL request while the chunk is compressed. The flush ticks run on
// the worker's clock, which is the clock of every writer it serves.
//
// Use: Start; hand the worker to each S3LogWriter; destroy it once every
// writer it served is closed (their Close ends the service).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/sync.h"

namespace runner::output {

class S3LogWriter;

class UploadWorker {
 public:
  // The worker's upload thread running on `clock`, which must outlive it;
  // the error of core::Task::Start when the system refuses a thread.
  static core::Result<std::unique_ptr<UploadWorker>> Start(core::Clock& clock);
  // Ends and joins the threads.
  ~UploadWorker();
  UploadWorker(const UploadWorker&) = delete;
  UploadWorker& operator=(const UploadWorker&) = delete;

  core::Clock& clock() const { return clock_; }

 private:
  friend class S3LogWriter;

  // One writer served, and when it has work.
  struct Served {
    S3LogWriter* writer;
    std::chrono::nanoseconds flush_interval;
    core::SteadyTime next_tick;
    // Output waits that the writer asked to go up now (or a chunk went up
    // and more is waiting).
    bool wake = false;
    // Close has begun: the last pass.
    bool closing = false;
    // The worker is uploading for the writer (its lock let go meanwhile).
    bool busy = false;
  };
  // A chunk that went up, to be confirmed.
  struct Confirmation {
    S3LogWriter* writer;
    int64_t sequence;
  };

  explicit UploadWorker(core::Clock& clock) : clock_(clock) {}

  // The writer's side: Serve at its first output (`wake`: a chunk is
  // waiting already), Wake without waiting, EndServing from its Close,
  // after which the worker runs the last pass and calls the writer's
  // LastPassEnded, its last touch of the writer but for the confirmations
  // queued. A writer that has had no output costs the worker nothing.
  // EndServing of a writer with `nothing_waiting`
  // that the worker is not uploading for ends its service at once, the last
  // pass having nothing to do: true then, and the worker neither runs it
  // nor calls LastPassEnded.
  void Serve(S3LogWriter& writer, std::chrono::nanoseconds flush_interval, bool wake) EXCLUDES(mu_);
  void Wake(S3LogWriter& writer) EXCLUDES(mu_);
  [[nodiscard]] bool EndServing(S3LogWriter& writer, bool nothing_waiting) EXCLUDES(mu_);

  // The upload thread's side, for the writer it uploads for. Queues the
  // confirmation of chunk `sequence`, which the confirmation thread makes
  // through the writer's ConfirmQueued; false when that thread cannot
  // start: the caller confirms it itself.
  [[nodiscard]] bool QueueConfirmation(S3LogWriter& writer, int64_t sequence) EXCLUDES(mu_);
  // Runs `call` on the side thread until AwaitSideCall; false when that
  // thread cannot start: the caller makes the call itself.
  [[nodiscard]] bool BeginSideCall(std::function<void()> call);
  void AwaitSideCall();

  void Run() EXCLUDES(mu_);
  void RunConfirmations() EXCLUDES(mu_);
  // Starts `thread` running `fn` unless it runs already.
  core::Status EnsureThreadLocked(core::Task& thread, void (UploadWorker::*fn)()) REQUIRES(mu_);
  std::list<Served>::iterator Find(const S3LogWriter& writer) REQUIRES(mu_);
  // A change for the upload thread to wait for: a writer added, woken or
  // closing, or the end.
  void ChangedLocked() REQUIRES(mu_);

  core::Clock& clock_;
  core::Mutex mu_;
  core::CondVar changed_;
  uint64_t changes_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::list<Served> served_ GUARDED_BY(mu_);

  // The confirmations, in the order the chunks went up.
  core::CondVar confirmations_changed_;
  std::deque<Confirmation> confirmations_ GUARDED_BY(mu_);

  core::Task uploads_;
  core::Task confirmer_;
  // The side calls, the upload thread's alone (and the destructor's once
  // that thread has ended).
  core::Worker side_;
};

}  // namespace runner::output
