// Figures of a process's /proc/<pid>/status, for the memory benchmarks and
// the tests of what a child process starts with; whether a process runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace testsupport {

// The KiB of a line such as "VmRSS:     1234 kB" of the process's status
// ("VmRSS", "VmHWM", "RssAnon"); -1 when the process or the line is missing.
long ProcStatusKib(pid_t pid, std::string_view field);

// The same for this process.
long ProcStatusKib(std::string_view field);

// Every line "Name:<blanks>value" of a status text (a child's own, as it
// printed it), the value without the blanks around it.
std::map<std::string, std::string> ProcStatusFields(std::string_view text);

// Whether the process `pid` runs: it exists and has not ended (a zombie
// that nobody reaped yet has).
bool ProcessRuns(pid_t pid);

// Waits (for at most a minute) until `pid` no longer runs; false when it
// still does.
bool EventuallyEnded(pid_t pid);

// Restarts the kernel's peak of the process's resident set ("VmHWM") from
// its current figure.
void RestartPeak(pid_t pid);

// How far this process's resident memory peaks above where it stands now
// while `work` runs, in KiB: the kernel's peak ("VmHWM") is restarted from the
// current figure first.
long PeakGrowthKib(const std::function<void()>& work);

}  // namespace testsupport
