#include "core/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/osfile.h"

namespace core {

namespace {

Error Refused(const std::string& path, const std::string& why) {
  return Error::New("refusing " + path + ": " + why);
}

// Empty for a file of the effective user's.
std::string OwnerReason(uid_t owner) {
  if (owner == ::geteuid()) return "";
  return "owned by uid " + std::to_string(owner) + ", not by uid " + std::to_string(::geteuid());
}

// The checks of OpenOwnedFile on the descriptor it opened.
Status CheckOwnedFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Refused(path, "not a regular file"));
  // A second name would let another user's link make us write to a file of
  // ours that they chose. No name at all is fine: the file was removed since
  // it was opened (a lock holder letting go), which callers check for.
  if (st.st_nlink > 1) {
    return Fail(Refused(path, "it has " + std::to_string(st.st_nlink) + " hard links"));
  }
  if (std::string why = OwnerReason(st.st_uid); !why.empty()) return Fail(Refused(path, why));
  return Ok();
}

}  // namespace

Result<UniqueFd> OpenOwnedFile(const std::string& path, int flags, mode_t mode) {
  return OpenOwnedFileAt(AT_FDCWD, path, flags, mode, path);
}

Result<UniqueFd> OpenOwnedFileAt(int dir_fd, const std::string& name, int flags, mode_t mode,
                                 const std::string& shown) {
  const std::string& path = shown;
  if (auto valid = CheckPathText(name); !valid) return Fail(valid.error());
  // O_NONBLOCK keeps a FIFO in the file's place from holding the open; the
  // check below refuses it.
  UniqueFd fd(::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd.ok()) {
    int err = errno;
    struct stat st {};
    if (err == ELOOP && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return Fail(Refused(path, "it is a symbolic link"));
    }
    if (err == EISDIR) return Fail(Refused(path, "not a regular file"));
    return Fail(OsError("open", path, err));
  }
  if (auto checked = CheckOwnedFile(fd.get(), path); !checked) return Fail(checked.error());
  if ((flags & O_NONBLOCK) == 0) {
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  }
  return fd;
}

std::string ForeignReason(const struct stat& st) {
  if (std::string why = OwnerReason(st.st_uid); !why.empty()) return why;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by its group or by others";
  return "";
}

Result<OwnedDirectory> OpenOwnedDirectoryAt(int parent_fd, const std::string& name, mode_t mode,
                                            const std::string& shown) {
  if (auto valid = CheckPathText(name); !valid) return Fail(valid.error());
  OwnedDirectory result;
  // A few rounds: what is moved aside may be put back by its owner at once.
  constexpr int kAttempts = 4;
  std::string why;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    UniqueFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.ok()) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return Fail(OsError("stat", shown, errno));
      why = ForeignReason(st);
      if (why.empty()) {
        result.fd = std::move(fd);
        return result;
      }
    } else if (errno == ENOENT) {
      if (::mkdirat(parent_fd, name.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(OsError("mkdir", shown, errno));
      }
      continue;
    } else if (errno == ELOOP || errno == ENOTDIR) {
      struct stat st {};
      const bool link =
          ::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      why = link ? "it is a symbolic link" : "not a directory";
    } else {
      return Fail(OsError("open", shown, errno));
    }
    const std::string suffix = ".moved-" + RandomSuffix();
    const std::string aside = name + suffix;
    const std::string shown_aside = shown + suffix;
    if (::renameat(parent_fd, name.c_str(), parent_fd, aside.c_str()) != 0 && errno != ENOENT) {
      return Fail(Wrap(OsError("rename", shown + " " + shown_aside, errno),
                       "refusing " + shown + ": " + why + "; moving it aside failed"));
    }
    result.moved_aside_to = shown_aside;
    result.why = why;
  }
  return Fail(Refused(shown, why));
}

Result<std::string> ReadOwnedFile(const std::string& path) {
  auto fd = OpenOwnedFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  return ReadAll(fd->get(), path);
}

}  // namespace core
