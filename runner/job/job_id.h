// The one rule for job ids. A job's id names its work directory right below
// the runner's working directory, which the job's clean-up removes whole: an
// id that could name anything else there (the runner's configuration, keys,
// lock, log directory, runtime-tool cache) or climb out of it is refused
// before anything is created or removed.
#pragma once

#include <string_view>

#include "core/error.h"

namespace runner::job {

// The entries of the working directory that are the runner's own and that
// a job id may therefore not name (besides every name starting with ".").
inline constexpr std::string_view kReservedEntryNames[] = {"config.yaml", "varn-runner.key",
                                                           "varn-runner.pub", "varn-runner-log"};

bool IsValidJobId(std::string_view id);

// Nothing for a valid id, else "invalid job id <id>", the id quoted as
// core::Quote writes it.
core::Status CheckJobId(std::string_view id);

}  // namespace runner::job
