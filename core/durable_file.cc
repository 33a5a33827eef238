#include "core/durable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "core/osfile.h"
#include "core/path.h"

namespace core {

namespace {

constexpr int kMaxNameAttempts = 100;

class SystemSync : public DiskSync {
 public:
  Status Sync(const std::string& path) override {
    if (auto valid = CheckPathText(path); !valid) return valid;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.ok()) return Fail(OsError("open", path, errno));
    if (::fsync(fd.get()) != 0) return Fail(OsError("fsync", path, errno));
    return Ok();
  }
};

}  // namespace

DiskSync& SystemDiskSync() {
  static SystemSync sync;
  return sync;
}

Status RenameDurably(const std::string& from, const std::string& to, DiskSync& sync) {
  if (auto valid = CheckPathText(from); !valid) return valid;
  if (auto valid = CheckPathText(to); !valid) return valid;
  if (auto s = sync.Sync(from); !s) return s;
  if (auto s = Rename(from, to); !s) return s;
  return sync.Sync(DirName(to));
}

namespace {

// The path through which a descriptor's file is opened again, or linked.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A second, read-only descriptor of a file being written, opened at `path`
// with `flags` added, and locked: the lock outlives the writing descriptor,
// whose close must come before the file can be executed.
Result<UniqueFd> LockedReader(const std::string& path, int flags, const std::string& shown) {
  UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!reader.ok()) return Fail(OsError("open", shown, errno));
  int rc;
  while ((rc = ::flock(reader.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return Fail(OsError("flock", shown, errno));
  return reader;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The prefix of a replacement's temporary names for `path`.
std::string ReplacementPrefix(const std::string& path) { return "." + BaseName(path) + ".tmp-"; }

}  // namespace

Result<StagingFile> StagingFile::Create(const std::string& dir, const std::string& prefix,
                                        mode_t mode, const std::string& shown) {
  if (auto valid = CheckPathText(dir); !valid) return Fail(valid.error());
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (!fd.ok()) {
    // EOPNOTSUPP: a file system without it (NFS, overlayfs before Linux
    // 6.6); EISDIR: a kernel without it, which takes the flag for O_DIRECTORY.
    if (errno == EOPNOTSUPP || errno == EISDIR) return CreateNamed(dir, prefix, mode, shown);
    return Fail(OsError("open", shown, errno));
  }
  // Nobody else can see a file without a name: locking it races with no one.
  // Without /proc it can be neither opened again nor linked: then it is
  // named at once.
  auto lock = LockedReader(DescriptorPath(fd.get()), 0, shown);
  if (!lock) return CreateNamed(dir, prefix, mode, shown);
  return StagingFile(dir, prefix, shown, "", std::move(fd), std::move(*lock));
}

Result<StagingFile> StagingFile::CreateNamedForTest(const std::string& dir,
                                                    const std::string& prefix, mode_t mode,
                                                    const std::string& shown) {
  return CreateNamed(dir, prefix, mode, shown);
}

Result<StagingFile> StagingFile::CreateNamed(const std::string& dir, const std::string& prefix,
                                             mode_t mode, const std::string& shown) {
  if (auto valid = CheckPathText(dir); !valid) return Fail(valid.error());
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string path = dir + "/" + prefix + RandomSuffix() + std::to_string(attempt);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.ok()) {
      if (errno == EEXIST) continue;
      return Fail(OsError("open", shown, errno));
    }
    // Between the create and the lock a clean-up of another process may
    // take the file for a stale one and remove it: then it is made again
    // under a new name.
    auto lock = LockedReader(path, O_NOFOLLOW, shown);
    if (!lock && IsFileNotFound(lock.error())) continue;
    if (!lock) {
      ::unlink(path.c_str());
      return Fail(lock.error());
    }
    struct stat written {
    }, held{}, named{};
    if (::fstat(fd.get(), &written) == 0 && ::fstat(lock->get(), &held) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && SameFile(written, held) && SameFile(held, named)) {
      return StagingFile(dir, prefix, shown, std::move(path), std::move(fd), std::move(*lock));
    }
  }
  return Fail(OsError("open", shown, EEXIST));
}

StagingFile::StagingFile(StagingFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      prefix_(std::move(other.prefix_)),
      shown_(std::move(other.shown_)),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      lock_(std::move(other.lock_)),
      released_(std::exchange(other.released_, true)) {}

StagingFile::~StagingFile() {
  (void)fd_.Close();  // what it held is thrown away with it
  // Removed while still locked, so no clean-up takes it for another's.
  if (!released_ && !path_.empty()) ::unlink(path_.c_str());
  (void)lock_.Close();  // a lock goes with its descriptor whatever close says
}

Status StagingFile::Write(std::string_view data) { return WriteAll(fd_.get(), shown_, data); }

Status StagingFile::Sync() {
  if (::fsync(fd_.get()) != 0) return Fail(OsError("fsync", shown_, errno));
  return Ok();
}

Status StagingFile::CloseForWriting() { return fd_.Close(shown_); }

Result<std::string> StagingFile::Link() {
  if (!path_.empty()) return path_;
  const std::string from = DescriptorPath(lock_.get());
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string path = dir_ + "/" + prefix_ + RandomSuffix() + std::to_string(attempt);
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      path_ = std::move(path);
      return path_;
    }
    if (errno != EEXIST) return Fail(OsError("link", shown_, errno));
  }
  return Fail(OsError("link", shown_, EEXIST));
}

Status RemoveStaleFiles(const std::string& dir, const std::string& prefix) {
  if (auto valid = CheckPathText(dir); !valid) return valid;
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.ok()) return Fail(OsError("open", dir, errno));
  UniqueFd listing(::dup(dir_fd.get()));
  if (!listing.ok()) return Fail(OsError("open", dir, errno));
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) return Fail(OsError("open", dir, errno));
  (void)listing.release();  // the directory stream owns it now
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(stream)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  const int read_errno = errno;
  ::closedir(stream);
  if (read_errno != 0) return Fail(OsError("readdirent", dir, read_errno));

  for (const std::string& name : names) {
    // Not followed if it is a link, and never waited on (a FIFO).
    UniqueFd fd(::openat(dir_fd.get(), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok()) continue;
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
      continue;
    }
    // A live StagingFile holds the lock until its file has its final name.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::fstatat(dir_fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(held, named)) {
      ::unlinkat(dir_fd.get(), name.c_str(), 0);
    }
  }
  return Ok();
}

Result<ReplacementFile> ReplacementFile::Create(const std::string& path, mode_t mode) {
  if (auto valid = CheckPathText(path); !valid) return Fail(valid.error());
  auto file = StagingFile::Create(DirName(path), ReplacementPrefix(path), mode, path);
  if (!file) return Fail(file.error());
  return ReplacementFile(path, std::move(*file));
}

Status ReplacementFile::RemoveStale(const std::string& path) {
  if (auto valid = CheckPathText(path); !valid) return valid;
  return RemoveStaleFiles(DirName(path), ReplacementPrefix(path));
}

Status ReplacementFile::Write(std::string_view data) { return file_.Write(data); }

Status ReplacementFile::Commit(Lasting lasting) {
  const bool flushed = lasting == Lasting::kNewFile;
  if (flushed) {
    if (auto synced = file_.Sync(); !synced) return synced;
  }
  if (auto closed = file_.CloseForWriting(); !closed) return closed;
  auto temp = file_.Link();
  if (!temp) return Fail(temp.error());
  if (::rename(temp->c_str(), path_.c_str()) != 0) return Fail(OsError("rename", path_, errno));
  file_.Release();
  if (!flushed) return Ok();
  return SystemDiskSync().Sync(DirName(path_));
}

Status WriteFileReplacing(const std::string& path, std::string_view data, mode_t mode,
                          Lasting lasting) {
  auto file = ReplacementFile::Create(path, mode);
  if (!file) return Fail(file.error());
  if (auto s = file->Write(data); !s) return s;
  return file->Commit(lasting);
}

}  // namespace core
