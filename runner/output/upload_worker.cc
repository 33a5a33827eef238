/*
 * Runs the upload loop and the confirmation loop that step log writers share. Writers enter a list
 * under `mu_`; the upload thread picks the first one that is due, lets the lock go while it
 * uploads one chunk, then moves that writer to the end. Uploaded chunks are queued for the
 * confirmation thread, which also calls the writer without the lock. A writer leaves the list in
 * EndServing or after its last pass.
 */
#include "runner/output/upload_worker.h"

#include <algorithm>
#include <utility>

#include "core/mutex.h"
#include "runner/output/s3_log_writer.h"

namespace runner::output {

namespace {

// How long the worker waits when no writer has a tick coming: any change
// wakes it sooner.
constexpr std::chrono::hours kWorkerIdleWait{24};

}  // namespace

core::Result<std::unique_ptr<UploadWorker>> UploadWorker::Start(core::Clock& clock) {
  std::unique_ptr<UploadWorker> worker(new UploadWorker(clock));
  // The thread keeps the plain pointer, which stays valid when the unique_ptr is moved out to the
  // caller.
  core::Result<core::Task> thread = core::Task::Start([w = worker.get()] { w->Run(); });
  if (!thread) return core::Fail(thread.error());
  worker->uploads_ = std::move(*thread);
  return worker;
}

UploadWorker::~UploadWorker() {
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
    ChangedLocked();
    confirmations_changed_.NotifyAll();
  }
  // Joined without the lock, which the threads need to finish. The upload thread goes first
  // because it can still start the confirmer and use the side thread.
  uploads_.Join();
  confirmer_.Join();
  side_.Stop();
}

void UploadWorker::ChangedLocked() {
  ++changes_;
  changed_.NotifyAll();
}

core::Status UploadWorker::EnsureThreadLocked(core::Task& thread, void (UploadWorker::*fn)()) {
  if (thread.Joinable()) return core::Ok();
  // The new thread may begin while `mu_` is still held; it then waits at its own lock until the
  // caller lets go.
  core::Result<core::Task> started = core::Task::Start([this, fn] { (this->*fn)(); });
  if (!started) return core::Fail(started.error());
  thread = std::move(*started);
  return core::Ok();
}

std::list<UploadWorker::Served>::iterator UploadWorker::Find(const S3LogWriter& writer) {
  return std::find_if(served_.begin(), served_.end(),
                      [&](const Served& s) { return s.writer == &writer; });
}

void UploadWorker::Serve(S3LogWriter& writer, std::chrono::nanoseconds flush_interval, bool wake) {
  core::MutexLock lock(mu_);
  served_.push_back({&writer, flush_interval, clock_.Now() + flush_interval, wake});
  ChangedLocked();  // its ticks count now: the worker has to look again
}

void UploadWorker::Wake(S3LogWriter& writer) {
  core::MutexLock lock(mu_);
  if (auto it = Find(writer); it != served_.end() && !it->wake) {
    it->wake = true;
    ChangedLocked();
  }
}

bool UploadWorker::EndServing(S3LogWriter& writer, bool nothing_waiting) {
  core::MutexLock lock(mu_);
  auto it = Find(writer);
  if (it == served_.end()) return false;
  // A busy entry must not be erased, because Run holds an iterator to it while the lock is free.
  if (nothing_waiting && !it->busy) {
    served_.erase(it);
    return true;
  }
  it->closing = true;
  ChangedLocked();
  return false;
}

bool UploadWorker::QueueConfirmation(S3LogWriter& writer, int64_t sequence) {
  core::MutexLock lock(mu_);
  if (!EnsureThreadLocked(confirmer_, &UploadWorker::RunConfirmations)) return false;
  confirmations_.push_back({&writer, sequence});
  confirmations_changed_.NotifyAll();
  return true;
}

bool UploadWorker::BeginSideCall(std::function<void()> call) {
  return static_cast<bool>(side_.Run(std::move(call)));
}

void UploadWorker::AwaitSideCall() { side_.WaitIdle(); }

void UploadWorker::RunConfirmations() {
  core::MutexLock lock(mu_);
  for (;;) {
    confirmations_changed_.Wait(
        mu_, [&]() REQUIRES(mu_) { return stopping_ || !confirmations_.empty(); });
    // Every writer waits in its Close for its confirmations: none is left
    // at the end.
    if (confirmations_.empty()) return;
    const Confirmation c = confirmations_.front();
    confirmations_.pop_front();
    // The entry is already copied and popped, so the upload thread can queue more while this one
    // is confirmed.
    lock.Unlock();
    c.writer->ConfirmQueued(c.sequence);
    lock.Lock();
  }
}

void UploadWorker::Run() {
  core::MutexLock lock(mu_);
  while (!stopping_) {
    const core::SteadyTime now = clock_.Now();
    auto due = std::find_if(served_.begin(), served_.end(), [&](const Served& s) {
      return s.wake || s.closing || now >= s.next_tick;
    });
    if (due == served_.end()) {
      core::SteadyTime until = now + kWorkerIdleWait;
      for (const Served& s : served_) until = std::min(until, s.next_tick);
      // The counter tells a real change from a spurious wakeup; after either a change or the
      // timeout the list is searched afresh.
      const uint64_t seen = changes_;
      clock_.WaitUntil(changed_, mu_, until,
                       [&]() REQUIRES(mu_) { return stopping_ || changes_ != seen; });
      continue;
    }
    // Counted from now, so late ticks do not pile up: with a 5 s interval, a tick due at 10 s but
    // seen at 14 s is followed by one at 19 s.
    if (now >= due->next_tick) due->next_tick = now + due->flush_interval;
    // Cleared before the upload, so a Wake that arrives during it sets the flag again and is not
    // lost.
    due->wake = false;
    // A Close that begins during this chunk still gets a last pass of its
    // own, which tries a chunk that failed just now once more.
    const bool last_pass = due->closing;
    S3LogWriter& writer = *due->writer;
    due->busy = true;
    lock.Unlock();
    const bool more = writer.UploadNextChunk(last_pass, this);
    lock.Lock();
    due->busy = false;
    if (more) {
      due->wake = true;
    } else if (last_pass) {
      // The entry goes before LastPassEnded is called, so the list never points to a writer whose
      // Close may have returned.
      served_.erase(due);
      lock.Unlock();
      writer.LastPassEnded();
      lock.Lock();
      continue;
    }
    served_.splice(served_.end(), served_, due);  // the others' turn first
  }
}

}  // namespace runner::output
