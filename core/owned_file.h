// Opening the runner's own files (configuration, keys, lock, log) in a
// working directory that another user may be able to write to: a symbolic
// link in the file's place is never followed, and a file that is not a
// regular file of this user's, or that has a second name, is refused rather
// than read or written through.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace core {

// Opens `path` with the open(2) `flags` (O_NOFOLLOW and O_CLOEXEC are added)
// and checks what was opened: a regular file with no second link, owned by
// the effective user. Anything else is closed and refused ("refusing <path>:
// <why>"); a missing file stays recognisable by IsFileNotFound.
Result<int> OpenOwnedFile(const std::string& path, int flags, mode_t mode = 0);

// The whole content of a file opened with OpenOwnedFile.
Result<std::string> ReadOwnedFile(const std::string& path);

}  // namespace core
