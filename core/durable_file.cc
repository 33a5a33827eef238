#include "core/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

Result<ReplacementFile> ReplacementFile::Create(const std::string& path, mode_t mode) {
  if (auto valid = CheckPathText(path); !valid) return Fail(valid.error());
  const std::string dir = DirName(path);
  const std::string base = BaseName(path);
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string temp = dir + "/." + base + ".tmp-" + RandomSuffix() + std::to_string(attempt);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.ok()) return ReplacementFile(path, std::move(temp), std::move(fd));
    if (errno != EEXIST) return Fail(OsError("open", path, errno));
  }
  return Fail(OsError("open", path, EEXIST));
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_path_(std::move(other.temp_path_)),
      fd_(std::move(other.fd_)),
      committed_(std::exchange(other.committed_, true)) {}

ReplacementFile::~ReplacementFile() {
  (void)fd_.Close();  // what it held is thrown away with its name
  if (!committed_) ::unlink(temp_path_.c_str());
}

Status ReplacementFile::Write(std::string_view data) { return WriteAll(fd_.get(), path_, data); }

Status ReplacementFile::Commit(Lasting lasting) {
  const bool flushed = lasting == Lasting::kNewFile;
  if (flushed && ::fsync(fd_.get()) != 0) return Fail(OsError("fsync", path_, errno));
  if (auto closed = fd_.Close(path_); !closed) return closed;
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    return Fail(OsError("rename", path_, errno));
  }
  committed_ = true;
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
