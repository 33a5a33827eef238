/*
 * Starts the worker at the first request and returns the same one afterwards.
 */
#include "runner/output/upload_worker_keeper.h"

#include <utility>

namespace runner::output {

core::Result<UploadWorker*> UploadWorkerKeeper::Get() {
  core::MutexLock lock(mu_);
  // The lock is held through the start, so two first calls cannot start two workers. A failed
  // start leaves `worker_` null, and the next call tries again.
  if (!worker_) {
    core::Result<std::unique_ptr<UploadWorker>> started = UploadWorker::Start(clock_);
    if (!started) {
      return core::Fail(core::Wrap(started.error(), "failed to start the step log worker"));
    }
    worker_ = std::move(*started);
  }
  return worker_.get();
}

core::Result<UploadWorker*> UploadWorkerKeeper::GetFrom(std::shared_ptr<UploadWorkerKeeper>& keeper,
                                                        core::Clock& clock) {
  if (!keeper) keeper = std::make_shared<UploadWorkerKeeper>(clock);
  return keeper->Get();
}

}  // namespace runner::output
