// The thread that step log writers upload on: one per job (each executor
// starts one when it prepares a job and ends it at the job's clean-up),
// serving the writer of each step in turn, so that a step starts no thread
// of its own for its log.
//
// For every writer it serves the worker uploads the next chunk and confirms
// it when the writer asks (a full chunk is waiting, or a Flush), when the
// writer's flush interval has passed since its last tick, and, once the
// writer closes, chunk after chunk until none is left or the writer's
// budget for it is spent (the writer's last pass). Writers with work take turns chunk by chunk, in
// the order they last had a turn. The flush ticks run on the worker's clock, which is the clock of
// every writer it serves.
//
// Use: Start; hand the worker to each S3LogWriter; destroy it once every
// writer it served is closed (their Close ends the service).
#pragma once

#include <chrono>
#include <cstdint>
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
  // The worker's thread running on `clock`, which must outlive it; the
  // error of core::Task::Start when the system refuses a thread.
  static core::Result<std::unique_ptr<UploadWorker>> Start(core::Clock& clock);
  // Ends and joins the thread.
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
    // The writer has had output: its flush ticks count from then on.
    bool has_output = false;
  };

  explicit UploadWorker(core::Clock& clock) : clock_(clock) {}

  // The writer's side: Serve from its constructor, HasOutput at its first
  // output, Wake without waiting, EndServing from its Close, after which
  // the worker runs the last pass and calls the writer's LastPassEnded, its
  // last touch of the writer. A writer is served from Serve on, but the
  // worker keeps its flush ticks only from its first output on (HasOutput or
  // Wake): a step that
  // prints nothing costs the worker no wake-up. EndServing of a writer with
  // `nothing_waiting` that the worker is not uploading for ends its service
  // at once, the last pass having nothing to do: true then, and the worker
  // neither runs it nor calls LastPassEnded.
  void Serve(S3LogWriter& writer, std::chrono::nanoseconds flush_interval) EXCLUDES(mu_);
  void HasOutput(S3LogWriter& writer) EXCLUDES(mu_);
  void Wake(S3LogWriter& writer) EXCLUDES(mu_);
  [[nodiscard]] bool EndServing(S3LogWriter& writer, bool nothing_waiting) EXCLUDES(mu_);

  void Run() EXCLUDES(mu_);
  std::list<Served>::iterator Find(const S3LogWriter& writer) REQUIRES(mu_);
  // A change to wait for: a writer added, woken or closing, or the end.
  void ChangedLocked() REQUIRES(mu_);

  core::Clock& clock_;
  core::Mutex mu_;
  core::CondVar changed_;
  uint64_t changes_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::list<Served> served_ GUARDED_BY(mu_);

  core::Task thread_;
};

}  // namespace runner::output
