// What a runner that was killed (an out-of-memory kill, a power loss, a
// service manager's hard stop) left of its job: `run` cleans it up from the
// job record before it takes new work.
#pragma once

#include <memory>

#include "runner/cmd/executor_choice.h"
#include "runner/docker/client.h"

namespace runner::cmd {

// With the working directory's lock held: when a job is recorded in the
// settings' working directory, the processes left in its cgroup are ended
// and the cgroup removed, or, without one, its step's process group is
// killed if it still runs (the same group, by its leader's start time, also
// when only members of it are left), the job's executor
// cleans up after it (the work directory, or the job's engine objects, which
// need `docker`), and the record goes. One info line says what was
// recovered; a failure is a warning and `run` goes on.
void RecoverRecordedJob(const JobSettings& settings,
                        const std::shared_ptr<docker::DockerClient>& docker);

}  // namespace runner::cmd
