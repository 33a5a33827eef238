#include "runner/logging/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "core/osfile.h"
#include "core/owned_file.h"
#include "core/path.h"
#include "runner/logging/console_sink.h"

namespace runner::logging {

namespace {

constexpr int64_t kMegabyte = int64_t{1024} * 1024;
constexpr int kDefaultMaxSizeMb = 100;
// "2006-01-02T15-04-05.000": fixed width.
constexpr size_t kStampLength = 23;

struct NameParts {
  std::string dir;     // "." when the name has no directory
  std::string prefix;  // base name without extension, then "-"
  std::string ext;     // ".log", or "" when none
};

NameParts Split(std::string_view filename) {
  NameParts p;
  size_t slash = filename.rfind('/');
  std::string_view base = filename;
  if (slash == std::string_view::npos) {
    p.dir = ".";
  } else {
    p.dir = slash == 0 ? "/" : std::string(filename.substr(0, slash));
    base = filename.substr(slash + 1);
  }
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) dot = base.size();
  p.prefix = std::string(base.substr(0, dot)) + "-";
  p.ext = std::string(base.substr(dot));
  return p;
}

std::string Stamp(std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  auto t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// The time in a backup's stamp; nothing when `stamp` is not one.
std::optional<std::chrono::system_clock::time_point> ParseStamp(std::string_view stamp) {
  if (stamp.size() != kStampLength) return std::nullopt;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kShape[i] == 'd' ? !digit : stamp[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (stamp[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  std::time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(num(20, 3));
}

core::Error Prefixed(std::string_view context, const core::Error& cause) {
  return core::Wrap(cause, context);
}

}  // namespace

RotatingFile::RotatingFile(RotatingFileOptions options, core::Clock& clock)
    : options_(std::move(options)),
      clock_(clock),
      name_(core::BaseName(options_.filename)),
      dir_(options_.directory) {}

RotatingFile::~RotatingFile() = default;

int64_t RotatingFile::MaxBytes() const {
  int mb = options_.max_size_mb == 0 ? kDefaultMaxSizeMb : options_.max_size_mb;
  return static_cast<int64_t>(mb) * kMegabyte;
}

std::chrono::system_clock::time_point RotatingFile::Now() const { return clock_.WallNow(); }

std::string RotatingFile::BackupName(std::string_view filename,
                                     std::chrono::system_clock::time_point when) {
  NameParts p = Split(filename);
  std::string name = p.prefix + Stamp(when) + p.ext;
  return filename.find('/') == std::string_view::npos ? name : core::JoinPath({p.dir, name});
}

core::Status RotatingFile::Write(std::string_view data) {
  core::MutexLock lock(mu_);
  auto len = static_cast<int64_t>(data.size());
  if (len > MaxBytes()) {
    return core::Fail("write length " + std::to_string(len) + " exceeds maximum file size " +
                      std::to_string(MaxBytes()));
  }
  if (!fd_.ok()) {
    if (auto st = OpenDirectory(); !st) return st;
    if (auto st = OpenExistingOrNew(data.size()); !st) return st;
    appender_.Reset();
  }
  if (size_ + len > MaxBytes()) {
    if (auto st = Rotate(); !st) return st;
    appender_.Reset();
  }
  // A line that cannot be written whole (a full disk) leaves nothing behind
  // for the next one to run into.
  if (auto st = appender_.Append(fd_.get(), options_.filename, data); !st) {
    struct stat now {};
    if (::fstat(fd_.get(), &now) == 0) size_ = now.st_size;
    return st;
  }
  size_ += len;
  return core::Ok();
}

core::Status RotatingFile::Close() {
  core::MutexLock lock(mu_);
  return fd_.Close(options_.filename);
}

core::Status RotatingFile::OpenDirectory() {
  if (dir_) return core::Ok();
  NameParts parts = Split(options_.filename);
  if (auto st = core::CreateDirectories(parts.dir, 0744); !st) {
    return core::Fail(Prefixed("can't make directories for new logfile", st.error()));
  }
  core::UniqueFd dir(::open(parts.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    return core::Fail(Prefixed("can't make directories for new logfile",
                               core::OsError("open", parts.dir, errno)));
  }
  dir_ = std::make_shared<const core::UniqueFd>(std::move(dir));
  return core::Ok();
}

core::Status RotatingFile::OpenExistingOrNew(size_t write_len) {
  RemoveOldBackups();
  const std::string& name = options_.filename;
  struct stat st {};
  if (::fstatat(dir_->get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return OpenNew();
    return core::Fail(Prefixed("error getting log file info", core::OsError("stat", name, errno)));
  }
  // Lines are appended only to a plain file of this user's. A link or
  // another user's file in its place (or one that cannot be opened) is moved
  // aside like a full file and the log starts over, rather than lose lines.
  auto opened = core::OpenOwnedFileAt(dir_->get(), name_, O_WRONLY | O_APPEND, 0, name);
  if (!opened) return OpenNew();
  if (::fstat(opened->get(), &st) != 0 ||
      st.st_size + static_cast<int64_t>(write_len) > MaxBytes()) {
    return Rotate();
  }
  fd_ = std::move(*opened);
  size_ = st.st_size;
  return core::Ok();
}

core::Status RotatingFile::OpenNew() {
  const std::string& name = options_.filename;
  const int dir = dir_->get();
  mode_t mode = 0644;
  struct stat old {};
  const bool replacing = ::fstatat(dir, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  // Only a plain file of this user's is continued with its mode and owner;
  // anything else is only moved out of the way.
  const bool continuing =
      replacing && S_ISREG(old.st_mode) && old.st_nlink == 1 && old.st_uid == ::geteuid();
  std::string backup;
  if (replacing) {
    if (continuing) mode = old.st_mode & 07777;
    backup = BackupName(name, Now());
    const std::string backup_name = core::BaseName(backup);
    if (::renameat(dir, name_.c_str(), dir, backup_name.c_str()) != 0) {
      return core::Fail(
          Prefixed("can't rename log file", core::OsError("rename", name + " " + backup, errno)));
    }
  }
  // Exclusive: a file or link put in place since the rename is not used; the
  // next write moves it aside in turn.
  core::UniqueFd fd(
      ::openat(dir, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.ok()) {
    return core::Fail(Prefixed("can't open new logfile", core::OsError("open", name, errno)));
  }
  if (continuing) {
    // The new file continues the old one: same mode (not narrowed by the
    // file-creation mask) and group.
    ::fchmod(fd.get(), mode);
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      // Only a privileged process may give a file to another group.
    }
  } else if (replacing) {
    WriteNoSigpipe(STDERR_FILENO, "Log file " + name +
                                      " was not a regular file of this user's; moved it aside to " +
                                      backup + "\n");
  }
  fd_ = std::move(fd);
  size_ = 0;
  return core::Ok();
}

core::Status RotatingFile::Rotate() {
  (void)fd_.Close();  // the full file is done with; the lines go on in the new one
  if (auto st = OpenNew(); !st) return st;
  RemoveOldBackups();
  return core::Ok();
}

void RotatingFile::RemoveOldBackups() {
  if (options_.max_backups <= 0 && options_.max_age_days <= 0) return;
  NameParts parts = Split(options_.filename);
  struct Backup {
    std::string path;
    std::chrono::system_clock::time_point when;
  };
  std::vector<Backup> backups;
  if (!dir_) return;
  const int dir_fd = dir_->get();
  core::UniqueFd listing(::dup(dir_fd));
  if (!listing.ok()) return;
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return;
  (void)listing.release();  // the directory stream owns it now
  // A descriptor's listing starts where an earlier one left off.
  ::rewinddir(dir);
  while (dirent* entry = ::readdir(dir)) {
    std::string_view file = entry->d_name;
    if (file.size() <= parts.prefix.size() + parts.ext.size() || !file.starts_with(parts.prefix) ||
        !file.ends_with(parts.ext)) {
      continue;
    }
    std::string_view stamp =
        file.substr(parts.prefix.size(), file.size() - parts.prefix.size() - parts.ext.size());
    auto when = ParseStamp(stamp);
    if (!when) continue;
    struct stat st {};
    if (::fstatat(dir_fd, std::string(file).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(st.st_mode)) {
      continue;
    }
    backups.push_back({std::string(file), *when});
  }
  ::closedir(dir);
  std::sort(backups.begin(), backups.end(),
            [](const Backup& a, const Backup& b) { return a.when > b.when; });

  std::vector<std::string> remove;
  if (options_.max_backups > 0 && static_cast<size_t>(options_.max_backups) < backups.size()) {
    for (auto i = static_cast<size_t>(options_.max_backups); i < backups.size(); ++i) {
      remove.push_back(backups[i].path);
    }
    backups.resize(static_cast<size_t>(options_.max_backups));
  }
  if (options_.max_age_days > 0) {
    auto cutoff = Now() - std::chrono::hours(24) * options_.max_age_days;
    for (const Backup& b : backups) {
      if (b.when < cutoff) remove.push_back(b.path);
    }
  }
  for (const std::string& file : remove) ::unlinkat(dir_fd, file.c_str(), 0);
}

void FileSink::Write(std::string_view line) {
  if (auto st = file_->Write(line); !st) {
    WriteNoSigpipe(STDERR_FILENO, "Failed to write to log, " + st.error().Message() + "\n");
  }
}

}  // namespace runner::logging
