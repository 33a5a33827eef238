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
  core::Result<core::Task> thread = core::Task::Start([w = worker.get()] { w->Run(); });
  if (!thread) return core::Fail(thread.error());
  worker->thread_ = std::move(*thread);
  return worker;
}

UploadWorker::~UploadWorker() {
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
    ChangedLocked();
  }
  thread_.Join();
}

void UploadWorker::ChangedLocked() {
  ++changes_;
  changed_.NotifyAll();
}

std::list<UploadWorker::Served>::iterator UploadWorker::Find(const S3LogWriter& writer) {
  return std::find_if(served_.begin(), served_.end(),
                      [&](const Served& s) { return s.writer == &writer; });
}

void UploadWorker::Serve(S3LogWriter& writer, std::chrono::nanoseconds flush_interval) {
  core::MutexLock lock(mu_);
  served_.push_back({&writer, flush_interval, clock_.Now() + flush_interval});
}

void UploadWorker::HasOutput(S3LogWriter& writer) {
  core::MutexLock lock(mu_);
  if (auto it = Find(writer); it != served_.end()) {
    it->has_output = true;
    ChangedLocked();  // its ticks count now: the worker has to look again
  }
}

void UploadWorker::Wake(S3LogWriter& writer) {
  core::MutexLock lock(mu_);
  if (auto it = Find(writer); it != served_.end() && !it->wake) {
    it->wake = true;
    it->has_output = true;
    ChangedLocked();
  }
}

bool UploadWorker::EndServing(S3LogWriter& writer, bool nothing_waiting) {
  core::MutexLock lock(mu_);
  auto it = Find(writer);
  if (it == served_.end()) return false;
  if (nothing_waiting && !it->busy) {
    served_.erase(it);
    return true;
  }
  it->closing = true;
  ChangedLocked();
  return false;
}

void UploadWorker::Run() {
  core::MutexLock lock(mu_);
  while (!stopping_) {
    const core::SteadyTime now = clock_.Now();
    auto due = std::find_if(served_.begin(), served_.end(), [&](const Served& s) {
      return s.wake || s.closing || (s.has_output && now >= s.next_tick);
    });
    if (due == served_.end()) {
      core::SteadyTime until = now + kWorkerIdleWait;
      for (const Served& s : served_) {
        if (s.has_output) until = std::min(until, s.next_tick);
      }
      const uint64_t seen = changes_;
      clock_.WaitUntil(changed_, mu_, until,
                       [&]() REQUIRES(mu_) { return stopping_ || changes_ != seen; });
      continue;
    }
    if (now >= due->next_tick) due->next_tick = now + due->flush_interval;
    due->wake = false;
    // A Close that begins during this chunk still gets a last pass of its
    // own, which tries a chunk that failed just now once more.
    const bool last_pass = due->closing;
    S3LogWriter& writer = *due->writer;
    due->busy = true;
    lock.Unlock();
    const bool more = writer.UploadNextChunk(last_pass);
    lock.Lock();
    due->busy = false;
    if (more) {
      due->wake = true;
    } else if (last_pass) {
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
