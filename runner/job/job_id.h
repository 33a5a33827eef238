// The one rule for job ids. A job's id becomes the name of its work
// directory right below the runner's working directory (which the job's
// clean-up removes whole), of its engine objects, a path element of the
// service's URLs and a word of log lines; so only the grammar that the
// container engine accepts in names passes, and never a name that is the
// runner's own in the working directory.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace runner::job {

// The longest job id accepted.
inline constexpr size_t kMaxJobIdLength = 128;

// `[A-Za-z0-9][A-Za-z0-9_.-]*`, at most kMaxJobIdLength bytes, without "..",
// and not one of the runner's own entries (workdir::kOwnEntryNames).
bool IsValidJobId(std::string_view id);

// Nothing for a valid id, else "invalid job id <id>", the id quoted as
// core::Quote writes it.
core::Status CheckJobId(std::string_view id);

}  // namespace runner::job
