/*
 * Reads what the kernel reports about a process in its text files under /proc, and keeps nothing
 * between calls, so each answer is a snapshot. The peak measurement combines two such readings
 * with a restart of the kernel's counter.
 */
#include "testsupport/proc_status.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/eventually.h"

namespace testsupport {

namespace {

long StatusKib(const std::string& file, std::string_view field) {
  std::ifstream status(file);
  std::string line;
  while (std::getline(status, line)) {
    // The colon must follow the name directly, so "Cpus_allowed" does not match the line
    // "Cpus_allowed_list:". The size check keeps that index in range.
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

}  // namespace

long ProcStatusKib(pid_t pid, std::string_view field) {
  return StatusKib("/proc/" + std::to_string(pid) + "/status", field);
}

long ProcStatusKib(std::string_view field) { return StatusKib("/proc/self/status", field); }

std::map<std::string, std::string> ProcStatusFields(std::string_view text) {
  std::map<std::string, std::string> fields;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t start = line.find_first_not_of(" \t", colon + 1);
    const size_t end = line.find_last_not_of(" \t");
    // With nothing but blanks after the colon there is no start to cut from, hence the separate
    // empty case. A repeated name keeps its last value.
    fields[line.substr(0, colon)] =
        start == std::string::npos ? "" : line.substr(start, end - start + 1);
  }
  return fields;
}

bool ProcessRuns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The state follows the command name, which may hold ")" itself.
  const size_t close = stat.rfind(')');
  // In "7 (sh) Z 1" the last ")" is at index 5 and the state at 7. A missing process gives an
  // empty text, and so false.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool EventuallyEnded(pid_t pid) {
  return Eventually([pid] { return !ProcessRuns(pid); }, std::chrono::minutes(1));
}

void RestartPeak(pid_t pid) {
  // The temporary stream is flushed and closed at the end of this statement, so the write is done
  // before the function returns.
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

long PeakGrowthKib(const std::function<void()>& work) {
  const long before = ProcStatusKib("VmRSS");
  RestartPeak(::getpid());
  work();
  return ProcStatusKib("VmHWM") - before;
}

}  // namespace testsupport
