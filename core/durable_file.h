// Files put into place whole: written under a fresh name beside their final
// one, flushed to disk, then renamed over it. After a crash or a power loss
// the final name holds either what it held before or the whole new file,
// never a torn or empty one; and whatever the name held before (a symbolic
// link, another user's file) is replaced, never written through.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/osfile.h"

namespace core {

// The flushes that make a rename durable, behind an interface so that tests
// can watch when they happen.
class DiskSync {
 public:
  virtual ~DiskSync() = default;
  // fsync of the file or directory at `path`.
  virtual Status Sync(const std::string& path) = 0;
};

// fsync(2) on a descriptor opened for the path.
DiskSync& SystemDiskSync();

// Renames `from` over `to`: `from` is flushed first, the directory of `to`
// after the rename.
Status RenameDurably(const std::string& from, const std::string& to,
                     DiskSync& sync = SystemDiskSync());

// What a replacement's name holds after a power loss. A process that dies
// at any point leaves the new file whole or the one before it, either way.
enum class Lasting {
  // The new file, never a torn one: the file is flushed before the rename
  // and the directory after it.
  kNewFile,
  // Nothing is flushed: after a power loss the name may hold nothing, part
  // of the new file or the one before it. For content that a power loss
  // makes moot, whose reader takes what it cannot parse for nothing.
  kUntilPowerLoss,
};

// A new file for `path`, created exclusively under a hidden temporary name in
// the same directory; Commit renames it over `path`. Errors name `path`.
class ReplacementFile {
 public:
  // The temporary file, created with `mode` less the file-creation mask.
  static Result<ReplacementFile> Create(const std::string& path, mode_t mode);
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~ReplacementFile();

  Status Write(std::string_view data);
  // Closes the file and renames it over `path`; for kNewFile, the file is
  // flushed first and the directory after.
  Status Commit(Lasting lasting = Lasting::kNewFile);

 private:
  ReplacementFile(std::string path, std::string temp_path, UniqueFd fd)
      : path_(std::move(path)), temp_path_(std::move(temp_path)), fd_(std::move(fd)) {}

  std::string path_;
  std::string temp_path_;
  UniqueFd fd_;
  bool committed_ = false;
};

// ReplacementFile in one call.
Status WriteFileReplacing(const std::string& path, std::string_view data, mode_t mode,
                          Lasting lasting = Lasting::kNewFile);

}  // namespace core
