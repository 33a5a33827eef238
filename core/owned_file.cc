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
  if (st.st_uid != ::geteuid()) {
    return Fail(Refused(path, "owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
                                  std::to_string(::geteuid())));
  }
  return Ok();
}

}  // namespace

Result<int> OpenOwnedFile(const std::string& path, int flags, mode_t mode) {
  // O_NONBLOCK keeps a FIFO in the file's place from holding the open; the
  // check below refuses it.
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(Refused(path, "it is a symbolic link"));
    }
    if (err == EISDIR) return Fail(Refused(path, "not a regular file"));
    return Fail(OsError("open", path, err));
  }
  if (auto checked = CheckOwnedFile(fd, path); !checked) {
    ::close(fd);
    return Fail(checked.error());
  }
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<std::string> ReadOwnedFile(const std::string& path) {
  auto fd = OpenOwnedFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  auto content = ReadAll(*fd, path);
  ::close(*fd);
  return content;
}

}  // namespace core
