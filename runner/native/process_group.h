// A step's process group as the job record keeps it across a killed runner:
// its leader's process id and that process's start time, which tells the
// leader apart from a later process that was given the same id; and the
// system's processes as /proc shows them, to find what is left of a group.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "core/error.h"

namespace runner::native {

// A process as /proc/<pid>/stat shows it.
struct ProcessEntry {
  pid_t pid = 0;
  char state = '?';  // 'Z' for one that has ended and is not reaped yet
  pid_t parent = 0;
  pid_t group = 0;
  // When it started, in clock ticks after the system booted.
  uint64_t start_time = 0;
};

// The process `pid`: "open /proc/<pid>/stat: ...", or "unexpected content
// of /proc/<pid>/stat".
core::Result<ProcessEntry> ReadProcess(pid_t pid);
// Every process of the system (those that end while the list is read may
// be left out).
std::vector<ProcessEntry> ListProcesses();

// When it started, in clock ticks after the system booted (the 22nd field
// of /proc/<pid>/stat).
core::Result<uint64_t> ProcessStartTime(pid_t pid);

// Sends SIGKILL to the process group `group` when it is the one recorded:
// its leader (the process of that id) exists and started at `start_time`,
// or, the leader gone, the group still has members. Linux hands out no
// group's id as a process id while the group exists, so that the kill then
// reaches only the old group; and to be safe against an id given again
// after the group had ended, there must be no process of that id, and every
// member found must have started no earlier than `start_time`. True when
// the kill was sent.
bool KillProcessGroupIfSame(pid_t group, uint64_t start_time);

// The same test on a list of the system's processes: whether `group` in
// `processes` is the recorded one and still has a process.
bool IsRecordedGroup(const std::vector<ProcessEntry>& processes, pid_t group, uint64_t start_time);

}  // namespace runner::native
