#include "core/osfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/path.h"
#include "core/text.h"

namespace core {

namespace {

// Removes the entry `name` of `dir_fd` and, for a directory, everything in
// it, each looked at without following a link; `shown` is its path for
// errors. Goes on past a failure and returns the first.
Status RemoveEntryAt(int dir_fd, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(OsError("lstat", shown, errno));
  }
  auto unlink = [&](int flags) -> Status {
    if (::unlinkat(dir_fd, name.c_str(), flags) != 0 && errno != ENOENT) {
      return Fail(OsError("unlinkat", shown, errno));
    }
    return Ok();
  };
  if (!S_ISDIR(st.st_mode)) return unlink(0);

  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    int err = errno;
    if (err == ENOENT) return Ok();
    // Swapped for a link or a file since the look: that is removed instead.
    if (err == ELOOP || err == ENOTDIR) return unlink(0);
    return Fail(OsError("open", shown, err));
  }
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return Fail(OsError("open", shown, errno));
  // The directory stream owns the descriptor from here on.
  (void)fd.release();
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string entry = e->d_name;
    if (entry != "." && entry != "..") names.push_back(std::move(entry));
  }
  const int read_errno = errno;
  std::optional<Error> first;
  if (read_errno != 0) first = OsError("readdirent", shown, read_errno);
  for (const std::string& entry : names) {
    if (auto s = RemoveEntryAt(::dirfd(dir), entry, shown + "/" + entry); !s && !first) {
      first = s.error();
    }
  }
  ::closedir(dir);
  if (first) return Fail(*first);
  return unlink(AT_REMOVEDIR);
}

}  // namespace

Status CheckPathText(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return Ok();
  return Fail("invalid path " + Quote(path) + ": it holds a NUL byte");
}

Status OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself: the ones below it are open.
    // The process keeps it open until it ends, as it would have kept the
    // stream it was given.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) return Fail(OsError("open", "/dev/null", errno));
    if (opened != fd) {
      const int err = ::dup2(opened, fd) < 0 ? errno : 0;
      ::close(opened);
      if (err != 0) return Fail(OsError("dup2", "/dev/null", err));
    }
  }
  return Ok();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)Close();  // the destructor's case: nobody to tell
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  (void)Close();  // a destructor has nobody to report a failed close to
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

Status UniqueFd::Close(std::string_view path) {
  if (fd_ < 0) return Ok();
  // Linux frees the number even when close fails, so it is never tried
  // again: a second close could hit a descriptor another thread has just
  // been given. Interrupted, the close has happened all the same.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    return Fail(OsError("close", path, errno));
  }
  return Ok();
}

Result<Pipe> MakePipe(int flags) {
  int fds[2];
  if (::pipe2(fds, flags | O_CLOEXEC) != 0) return Fail(OsError("pipe", "", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string RandomSuffix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without the random source an exclusive create still refuses a name
    // that someone else holds; callers try again with a counter of theirs.
    if (n < 0) break;
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

std::string ErrnoText(int err) {
  std::array<char, 256> buf{};
  return ::strerror_r(err, buf.data(), buf.size());  // the GNU form returns the text
}

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string reason = ErrnoText(err);
  if (!reason.empty()) reason[0] = AsciiToLower(reason[0]);
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message.append(path);
  }
  message += ": " + reason;
  return Error::WithDetail(std::move(message), std::make_shared<OsErrorDetail>(err));
}

bool IsFileNotFound(const Error& e) {
  const auto* d = e.As<OsErrorDetail>();
  return d != nullptr && d->Errno() == ENOENT;
}

Status CreateDirectories(const std::string& path, mode_t mode) {
  if (auto valid = CheckPathText(path); !valid) return valid;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(OsError("mkdir", path, ENOTDIR));
  }
  // Create the parent first; trailing slashes do not make a parent.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    if (auto st_parent = CreateDirectories(path.substr(0, parent_end), mode); !st_parent) {
      return st_parent;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(OsError("mkdir", path, err));
  }
  return Ok();
}

Status Rename(const std::string& from, const std::string& to) {
  if (auto valid = CheckPathText(from); !valid) return valid;
  if (auto valid = CheckPathText(to); !valid) return valid;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(OsError("rename", from + " " + to, errno));
  }
  return Ok();
}

namespace {

// `at` < 0: at the descriptor's position (write), else at that offset
// (pwrite).
Written WriteFullyFrom(int fd, off_t at, std::string_view data) {
  Written written;
  while (written.count < data.size()) {
    const char* from = data.data() + written.count;
    const size_t left = data.size() - written.count;
    ssize_t n = at < 0 ? ::write(fd, from, left)
                       : ::pwrite(fd, from, left, at + static_cast<off_t>(written.count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      written.error = errno;
      break;
    }
    written.count += static_cast<size_t>(n);
  }
  return written;
}

}  // namespace

Written WriteFully(int fd, std::string_view data) { return WriteFullyFrom(fd, -1, data); }

Written WriteFullyAt(int fd, off_t offset, std::string_view data) {
  return WriteFullyFrom(fd, offset, data);
}

Status WriteAll(int fd, std::string_view path, std::string_view data) {
  if (Written w = WriteFully(fd, data); w.error != 0) return Fail(OsError("write", path, w.error));
  return Ok();
}

Status RecordAppender::Append(int fd, std::string_view path, std::string_view record) {
  std::string after_torn;
  if (torn_) {
    after_torn = "\n" + std::string(record);
    record = after_torn;
  }
  size_t written = 0;
  while (written < record.size()) {
    ssize_t n = ::write(fd, record.data() + written, record.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      if (written > 0) {
        // The part written ends where the descriptor now stands: cut it off
        // and write the next record from where this one began.
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        const off_t start = end - static_cast<off_t>(written);
        const bool cut = end >= 0 && start >= 0 && ::ftruncate(fd, start) == 0 &&
                         ::lseek(fd, start, SEEK_SET) == start;
        if (!cut) torn_ = true;
      }
      return Fail(OsError("write", path, err));
    }
    written += static_cast<size_t>(n);
  }
  torn_ = false;
  return Ok();
}

Result<std::string> ReadAll(int fd, std::string_view path) {
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", path, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

Result<std::string> ReadAtMost(int fd, std::string_view path, size_t limit) {
  std::string data(limit, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

Result<std::string> ReadFile(const std::string& path) {
  if (auto valid = CheckPathText(path); !valid) return Fail(valid.error());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Fail(OsError("open", path, errno));
  return ReadAll(fd.get(), path);
}

Result<std::string> CurrentDirectory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return Fail(OsError("getwd", "", errno));
  return std::string(cwd.get());
}

Status RemoveTreeAt(int dir_fd, const std::string& name, const std::string& shown) {
  if (auto valid = CheckPathText(name); !valid) return valid;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Fail("refusing to remove " + shown + ": not a name in its directory");
  }
  return RemoveEntryAt(dir_fd, name, shown);
}

Status RemoveTreeBelow(const std::string& base, const std::string& path) {
  if (auto valid = CheckPathText(base); !valid) return valid;
  if (auto valid = CheckPathText(path); !valid) return valid;
  auto refused = [&] { return Fail("refusing to remove " + path + ": not below " + base); };
  const std::string cleaned = CleanPath(path);
  const std::string name = BaseName(cleaned);
  if (cleaned == "/" || name.empty() || name == "." || name == "..") return refused();

  auto resolve = [](const std::string& p) -> Result<std::string> {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
    if (!real) return Fail(OsError("realpath", p, errno));
    return std::string(real.get());
  };
  auto real_base = resolve(base);
  if (!real_base) return Fail(real_base.error());
  // The entry's own name is not resolved: a link there is removed itself.
  auto real_parent = resolve(DirName(cleaned));
  if (!real_parent) {
    if (IsFileNotFound(real_parent.error())) return Ok();
    return Fail(real_parent.error());
  }
  const bool below =
      *real_parent == *real_base || *real_base == "/" || real_parent->starts_with(*real_base + "/");
  if (!below) return refused();

  UniqueFd dir(::open(real_parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    if (errno == ENOENT) return Ok();
    return Fail(OsError("open", *real_parent, errno));
  }
  return RemoveEntryAt(dir.get(), name, path);
}

}  // namespace core
