// The record of the job that is running: one immutable record per job,
// shared through an atomic pointer between the polling loop, which stores it,
// and the job's task, which clears it when it ends.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"

namespace runner::broker {

struct JobState {
  std::string token;   // the assignment's job token
  std::string org_id;  // the job's organization
  std::string job_id;
  core::CancelFunc cancel;  // ends the job's context
};

using JobStatePtr = std::shared_ptr<const JobState>;

}  // namespace runner::broker
