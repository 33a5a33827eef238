#include "core/osfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace core {

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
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
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(OsError("rename", from + " " + to, errno));
  }
  return Ok();
}

Status WriteAll(int fd, std::string_view path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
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

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path, errno));
  auto content = ReadAll(fd, path);
  ::close(fd);
  return content;
}

Result<std::string> CurrentDirectory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return Fail(OsError("getwd", "", errno));
  return std::string(cwd.get());
}

}  // namespace core
