#include "runner/job/job_id.h"

#include <algorithm>

#include "core/text.h"

namespace runner::job {

bool IsValidJobId(std::string_view id) {
  // Empty is the working directory itself; "." covers "..", the lock file,
  // the runtime-tool cache and temporary files.
  if (id.empty() || id.starts_with('.')) return false;
  if (id.find_first_of("/\\") != std::string_view::npos) return false;
  if (id.find("..") != std::string_view::npos) return false;
  return std::ranges::find(kReservedEntryNames, id) == std::end(kReservedEntryNames);
}

core::Status CheckJobId(std::string_view id) {
  if (IsValidJobId(id)) return core::Ok();
  return core::Fail("invalid job id " + core::Quote(id));
}

}  // namespace runner::job
