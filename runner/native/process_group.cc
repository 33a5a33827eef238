#include "runner/native/process_group.h"

#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX's part, kill

#include <charconv>
#include <string>

#include "core/osfile.h"
#include "core/text.h"

namespace runner::native {

core::Result<uint64_t> ProcessStartTime(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto stat = core::ReadFile(path);
  if (!stat) return core::Fail(stat.error());
  // The command name in parentheses may hold blanks and parentheses of its
  // own; the fields after it start past the last ")". The state is field 3.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return core::Fail("unexpected content of " + path);
  const std::vector<std::string> fields =
      core::SplitString(core::TrimSpace(std::string_view(*stat).substr(close + 1)), ' ');
  constexpr size_t kStartTime = 22 - 3;
  uint64_t start = 0;
  if (fields.size() <= kStartTime) return core::Fail("unexpected content of " + path);
  const std::string& text = fields[kStartTime];
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), start);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return core::Fail("unexpected content of " + path);
  }
  return start;
}

bool KillProcessGroupIfSame(pid_t group, uint64_t start_time) {
  if (group <= 1) return false;
  auto started = ProcessStartTime(group);
  if (!started || *started != start_time) return false;
  return ::kill(-group, SIGKILL) == 0;
}

}  // namespace runner::native
