// File-system calls with errors in the runner's usual "op path: reason" form
// ("mkdir /srv/runner: permission denied", "open config.yaml: no such file or
// directory"), keeping the errno so callers can tell a missing file apart.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {

// The errno behind an error made by OsError.
class OsErrorDetail : public ErrorDetail {
 public:
  explicit OsErrorDetail(int err) : err_(err) {}
  int Errno() const { return err_; }

 private:
  int err_;
};

// "op path: reason" (or "op: reason" for an empty path); the reason is the
// system's text for `err` starting in lower case.
Error OsError(std::string_view op, std::string_view path, int err);

// The system's text for `err`, as strerror(3) gives it; safe on any thread,
// where strerror shares one buffer between threads.
std::string ErrnoText(int err);

// True when `e` (or an error it wraps) was made by OsError for ENOENT.
bool IsFileNotFound(const Error& e);

// The system reads a path only up to its first NUL byte, so a text from
// outside (a job id) holding one would name another file than the one
// asked for. Every helper here that hands a path to the system refuses such
// a path with this error: "invalid path <path>: it holds a NUL byte".
Status CheckPathText(std::string_view path);

// Opens /dev/null on each of descriptors 0, 1 and 2 that the process was
// started without (`run >&-`, a supervisor that closes them). Otherwise the
// first files the program opens take those numbers, and whatever it writes to
// standard output or error lands in them: log lines in the lock file or in
// the log file a second time. Call it first thing, before any thread starts.
Status OpenStandardDescriptors();

// The one owner of a descriptor: it closes the descriptor when it goes, and
// moving it hands the descriptor on. Every descriptor the runner opens is
// held by one, but for the few that live as long as the process (the signal
// handlers' self-pipes); a plain `int` only borrows one.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` over; a negative number makes an empty one.
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  // Closes what it still holds; a failure there has nobody to go to, and
  // whoever cares about it calls Close first.
  ~UniqueFd();

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release();
  // Closes the descriptor now: "close <path>: reason" (`path` names the file
  // in the error; EINTR is no error). The descriptor is gone afterwards
  // whatever close(2) reports; an empty one closes without error.
  Status Close(std::string_view path = {});

 private:
  int fd_ = -1;
};

// Both ends of a pipe.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// pipe2(2) with both ends close-on-exec (a child gets an end only through
// an explicit dup2), plus `flags` (O_NONBLOCK, O_DIRECT): "pipe: reason".
Result<Pipe> MakePipe(int flags = 0);

// Eight random letters and digits, for names that must not be guessed.
std::string RandomSuffix();

// Creates `path` and its missing parents with `mode` (less the file-creation
// mask). An existing directory is fine; an existing non-directory is not.
Status CreateDirectories(const std::string& path, mode_t mode);
// CreateDirectories for a path whose parent is there as a rule: one mkdir(2)
// then, CreateDirectories (with its outcome and errors) when that fails.
Status CreateDirectoriesLeafFirst(const std::string& path, mode_t mode);

// rename(2) of `from` to `to`; the error names both ("rename <from> <to>: ...").
Status Rename(const std::string& from, const std::string& to);

// How far a write of a whole buffer got: `count` bytes, and the errno of
// the write that failed when that is not all of them.
struct Written {
  size_t count = 0;
  int error = 0;  // 0: everything was written
};

// Writes all of `data` to `fd`, going on after short writes and
// interruptions: the one loop that every whole write to a descriptor goes
// through.
[[nodiscard]] Written WriteFully(int fd, std::string_view data);
// The same at `offset` (>= 0) of the file, its position left as it is.
[[nodiscard]] Written WriteFullyAt(int fd, off_t offset, std::string_view data);

// WriteFully as a status; `path` names the file in the error.
Status WriteAll(int fd, std::string_view path, std::string_view data);

// Appends records (log lines) to a file written at its end, each whole or
// not at all: when a write fails partway (a full disk), the file is cut
// back to where the record began, so the part written cannot run into the
// next record. Where the file cannot be cut back, the next record starts
// on a new line instead. One per open file.
class RecordAppender {
 public:
  // Writes `record` to `fd`; `path` names the file in the error.
  Status Append(int fd, std::string_view path, std::string_view record);
  // For a file that starts afresh (a new one, or another descriptor).
  void Reset() { torn_ = false; }

 private:
  bool torn_ = false;  // the file ends in a part of a record
};

// Everything left to read from `fd`; `path` names the file in the error.
Result<std::string> ReadAll(int fd, std::string_view path);

// Everything in `fd` from its start, read without moving its position
// (pread(2)): a file kept open and read again, such as one of /proc whose
// text is made afresh for each read from its start.
Result<std::string> ReadAllFromStart(int fd, std::string_view path);

// What is left to read from `fd`, up to `limit` bytes: a text of `limit`
// bytes may have more behind it. `path` names the file in the error.
Result<std::string> ReadAtMost(int fd, std::string_view path, size_t limit);

// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

// The current directory.
Result<std::string> CurrentDirectory();

// Removes `path` with everything below it, but only when `path` lies
// strictly below the directory `base`, both taken as the file system
// resolves them: "refusing to remove <path>: not below <base>". Neither
// `base` itself nor anything above it is ever removed, whatever `path`
// says. A `path` that does not exist is no error.
//
// Whatever the tree holds, nothing outside it is touched: a symbolic link
// is removed, never followed; the mounts at or below `path` are detached
// first (DetachMountsBelow), and the removal never crosses into one that
// stays ("refusing to remove <mount point>: another file system is mounted
// there"). A directory of the process's own user that lacks the owner's
// read, write or search bit gets them before the removal reads it. The
// depth of the tree is not bounded, the descriptors it takes are (a few).
// What cannot be removed stays, with everything above it; the removal
// goes on past it and the first failure is the error.
Status RemoveTreeBelow(const std::string& base, const std::string& path);

// The same removal for the entry `name` of the open directory `dir_fd`,
// whose mounts are not detached; `shown` names that entry in errors.
Status RemoveTreeAt(int dir_fd, const std::string& name, const std::string& shown);

// Detaches (a lazy unmount: what a mount holds is not touched) every mount
// at or below `path`, which must lie strictly below `base` as for
// RemoveTreeBelow, the deepest first, where the process may. Each mount
// point is reached from `path`'s directory one name at a time without
// following a symbolic link, so that a link planted on the way cannot turn
// the unmount on a mount elsewhere. Returns the mount points at or below
// `path` that are still there.
Result<std::vector<std::string>> DetachMountsBelow(const std::string& base,
                                                   const std::string& path);

// A path field of /proc/self/mountinfo as the path it stands for: blanks,
// tabs, line breaks and backslashes stand there as octal escapes ("\040").
std::string UnescapeMountInfoPath(std::string_view field);

}  // namespace core
