// A step's process group as the job record keeps it across a killed runner:
// its leader's process id and that process's start time, which tells the
// leader apart from a later process that was given the same id.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/error.h"

namespace runner::native {

// When the process `pid` started, in clock ticks after the system booted
// (the 22nd field of /proc/<pid>/stat).
core::Result<uint64_t> ProcessStartTime(pid_t pid);

// Sends SIGKILL to the process group `group` when its leader (the process
// of that id) still exists and started at `start_time`; true when it did.
bool KillProcessGroupIfSame(pid_t group, uint64_t start_time);

}  // namespace runner::native
