// Opening the runner's own files (configuration, keys, lock, log) in a
// working directory that another user may be able to write to: a symbolic
// link in the file's place is never followed, and a file that is not a
// regular file of this user's, or that has a second name, is refused rather
// than read or written through.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "core/error.h"
#include "core/osfile.h"

namespace core {

// Opens `path` with the open(2) `flags` (O_NOFOLLOW and O_CLOEXEC are added)
// and checks what was opened: a regular file with no second link, owned by
// the effective user. Anything else is closed and refused ("refusing <path>:
// <why>"); a missing file stays recognisable by IsFileNotFound.
Result<UniqueFd> OpenOwnedFile(const std::string& path, int flags, mode_t mode = 0);

// The same for the entry `name` of the open directory `dir_fd` (AT_FDCWD:
// the current directory); `shown` is the file's path in errors.
Result<UniqueFd> OpenOwnedFileAt(int dir_fd, const std::string& name, int flags, mode_t mode,
                                 const std::string& shown);

// The whole content of a file opened with OpenOwnedFile.
Result<std::string> ReadOwnedFile(const std::string& path);

// A directory of the runner's own, open for work relative to it.
struct OwnedDirectory {
  UniqueFd fd;
  // Where what stood at the directory's name before went, and why it was
  // not used; both empty when nothing was moved aside.
  std::string moved_aside_to{};
  std::string why{};
};

// Opens the directory `name` of the open directory `parent_fd` (AT_FDCWD:
// the current directory) as one of the runner's own, without following a
// link at it, and creates it with `mode` (less the file-creation mask) when
// it is missing. Only a directory owned by the effective user that neither
// its group nor others may write to is used: anything else at the name (a
// symbolic link, a file, another user's directory, one that others may
// write to) is never entered but renamed aside to "<name>.moved-<random>"
// in the same directory, and a new directory takes its place. `shown` is
// the directory's path in errors and in `moved_aside_to`.
Result<OwnedDirectory> OpenOwnedDirectoryAt(int parent_fd, const std::string& name, mode_t mode,
                                            const std::string& shown);

// Why the file or directory `st` describes may not be used as one of the
// runner's own (owned by the effective user, not writable by its group or by
// others); empty when it may.
std::string ForeignReason(const struct stat& st);

}  // namespace core
