// Where the step log worker of a job comes from: a keeper holds one worker
// and starts it when first asked, and again when asked after a start the
// system refused. `run` keeps one for all of its jobs, so a job after the
// first starts no thread for its logs; an executor made without one keeps
// its own for its job alone.
//
// Use: Get at each job's preparation; destroy the keeper once every writer
// its worker served is closed (the worker's own contract).
#pragma once

#include <memory>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "runner/output/upload_worker.h"

namespace runner::output {

class UploadWorkerKeeper {
 public:
  // The worker runs on `clock`, which must outlive the keeper; nothing
  // starts yet.
  explicit UploadWorkerKeeper(core::Clock& clock) : clock_(clock) {}
  UploadWorkerKeeper(const UploadWorkerKeeper&) = delete;
  UploadWorkerKeeper& operator=(const UploadWorkerKeeper&) = delete;

  // The kept worker, started now when there is none: "failed to start the
  // step log worker" wrapping the thread's error when the system refuses
  // it, and the next call tries again. The worker lives as long as the
  // keeper.
  core::Result<UploadWorker*> Get() EXCLUDES(mu_);
  // Get of `keeper`, which is made first (on `clock`) when there is none:
  // the worker of an executor given no keeper is its job's alone.
  static core::Result<UploadWorker*> GetFrom(std::shared_ptr<UploadWorkerKeeper>& keeper,
                                             core::Clock& clock);

 private:
  core::Clock& clock_;
  core::Mutex mu_;
  std::unique_ptr<UploadWorker> worker_ GUARDED_BY(mu_);
};

}  // namespace runner::output
