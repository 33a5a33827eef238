// What a runner that was killed (an out-of-memory kill, a power loss, a
// service manager's hard stop) left of its job: `run` cleans it up from the
// job record before it takes new work.
#pragma once

#include <memory>

#include "runner/cmd/executor_choice.h"
#include "runner/docker/client.h"

namespace runner::cmd {

// With the working directory's lock held: what earlier clean-ups left
// (job_record.h) is cleaned up; then, when a job is recorded in the
// settings' working directory, the processes left in its cgroup are ended
// and the cgroup removed, or, without one, its step's process group is
// killed if it still runs (the same group, by its leader's start time, also
// when only members of it are left), the job's executor
// cleans up after it (the work directory, or the job's engine objects, which
// need `docker`; without it only the directory goes), and the record goes.
// One info line says what was recovered. A clean-up that fails is a warning
// with its cause and `run` goes on; what it left is kept among the leftover
// jobs, for the next `run` or the next job of its mode to finish.
void RecoverRecordedJob(const JobSettings& settings,
                        const std::shared_ptr<docker::DockerClient>& docker);

}  // namespace runner::cmd
