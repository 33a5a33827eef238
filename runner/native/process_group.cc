#include "runner/native/process_group.h"

#include <dirent.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX's part, kill

#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "core/osfile.h"

namespace runner::native {

namespace {

template <class T>
bool Number(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

core::Result<ProcessEntry> ReadProcess(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto stat = core::ReadFile(path);
  if (!stat) return core::Fail(stat.error());
  // The command name in parentheses may hold blanks and parentheses of its
  // own; the fields after it start past the last ")", with the state
  // (field 3), the parent (4), the group (5) and the start time (22).
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return core::Fail("unexpected content of " + path);
  constexpr int kState = 3, kParent = 4, kGroup = 5, kStartTime = 22;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  ProcessEntry entry;
  entry.pid = pid;
  bool ok = true;
  int field = 2;
  while (ok && field < kStartTime) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::string_view value = rest.substr(0, rest.find(' '));
    rest.remove_prefix(value.size());
    switch (++field) {
      case kState:
        ok = value.size() == 1;
        if (ok) entry.state = value[0];
        break;
      case kParent:
        ok = Number(value, entry.parent);
        break;
      case kGroup:
        ok = Number(value, entry.group);
        break;
      case kStartTime:
        ok = Number(value, entry.start_time);
        break;
      default:
        break;
    }
  }
  if (!ok || field != kStartTime) return core::Fail("unexpected content of " + path);
  return entry;
}

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> entries;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return entries;
  while (const dirent* e = ::readdir(proc.get())) {
    pid_t pid = 0;
    if (!Number(std::string_view(e->d_name), pid) || pid <= 0) continue;
    if (auto entry = ReadProcess(pid)) entries.push_back(*entry);
  }
  return entries;
}

core::Result<uint64_t> ProcessStartTime(pid_t pid) {
  auto entry = ReadProcess(pid);
  if (!entry) return core::Fail(entry.error());
  return entry->start_time;
}

bool IsRecordedGroup(const std::vector<ProcessEntry>& processes, pid_t group, uint64_t start_time) {
  if (group <= 1) return false;
  // The id is taken: by the leader, or by a later process (the group is
  // gone then).
  for (const ProcessEntry& e : processes) {
    if (e.pid == group) return e.start_time == start_time;
  }
  bool members = false;
  for (const ProcessEntry& e : processes) {
    if (e.group != group) continue;
    if (e.start_time < start_time) return false;
    members = true;
  }
  return members;
}

bool KillProcessGroupIfSame(pid_t group, uint64_t start_time) {
  if (group <= 1) return false;
  // The leader alone decides while it lives; reading it spares the list.
  if (auto leader = ReadProcess(group)) {
    if (leader->start_time != start_time) return false;
  } else if (!IsRecordedGroup(ListProcesses(), group, start_time)) {
    return false;
  }
  return ::kill(-group, SIGKILL) == 0;
}

}  // namespace runner::native
