// Files put into place whole: written beside their final one (without a
// name where the file system allows it, else under a fresh name), flushed
// to disk, then renamed over it. After a crash or a power loss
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

// A file being written in a directory before it has a name of its own.
// Where the file system allows it (O_TMPFILE) it has no name at all until
// Link, so a process killed while writing it leaves nothing behind;
// elsewhere it is made under "<dir>/<prefix><random>" at once. Either way
// it carries a lock (flock) for as long as this object lives, which tells
// RemoveStaleFiles the file of a live process from one that a killed
// process left. Destroyed unreleased, it is removed (by its name, once it
// has one).
class StagingFile {
 public:
  // Created with `mode` less the file-creation mask; `shown` names the file
  // in errors.
  static Result<StagingFile> Create(const std::string& dir, const std::string& prefix, mode_t mode,
                                    const std::string& shown);
  // The same, named at once as on a file system without O_TMPFILE.
  static Result<StagingFile> CreateNamedForTest(const std::string& dir, const std::string& prefix,
                                                mode_t mode, const std::string& shown);
  StagingFile(StagingFile&& other) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile();

  Status Write(std::string_view data);
  // fsync(2) of what was written.
  Status Sync();
  // Ends the writing (a file open for writing cannot be executed); the lock
  // stays.
  Status CloseForWriting();
  // Gives a file without a name its name "<dir>/<prefix><random>"; a named
  // one keeps its own. Returns the name.
  Result<std::string> Link();
  // The file's name; empty while it has none.
  const std::string& path() const { return path_; }
  // The caller has moved the file to its place: nothing is removed any more.
  void Release() { released_ = true; }

 private:
  StagingFile(std::string dir, std::string prefix, std::string shown, std::string path, UniqueFd fd,
              UniqueFd lock)
      : dir_(std::move(dir)),
        prefix_(std::move(prefix)),
        shown_(std::move(shown)),
        path_(std::move(path)),
        fd_(std::move(fd)),
        lock_(std::move(lock)) {}
  static Result<StagingFile> CreateNamed(const std::string& dir, const std::string& prefix,
                                         mode_t mode, const std::string& shown);

  std::string dir_;
  std::string prefix_;
  std::string shown_;
  std::string path_;
  UniqueFd fd_;    // open for writing until CloseForWriting
  UniqueFd lock_;  // read-only, holds the lock
  bool released_ = false;
};

// Removes what staging files "<dir>/<prefix>*" of processes that were
// killed left behind: regular files of the effective user that no
// StagingFile holds any more. A symbolic link is never followed, and
// anything else (another user's file, a directory, a file in use) is left
// alone, as is an entry that cannot be removed. Fails only when the
// directory cannot be read.
Status RemoveStaleFiles(const std::string& dir, const std::string& prefix);

// A new file for `path`, written in the same directory without a name
// where the file system allows it (a hidden temporary name elsewhere);
// Commit renames it over `path`. Errors name `path`.
class ReplacementFile {
 public:
  // The new file, created with `mode` less the file-creation mask.
  static Result<ReplacementFile> Create(const std::string& path, mode_t mode);
  // Removes the temporaries that replacements of `path` in processes that
  // were killed left behind (RemoveStaleFiles).
  static Status RemoveStale(const std::string& path);
  ReplacementFile(ReplacementFile&& other) noexcept = default;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  // Leaves nothing unless it was committed.
  ~ReplacementFile() = default;

  Status Write(std::string_view data);
  // Closes the file and renames it over `path`; for kNewFile, the file is
  // flushed first and the directory after.
  Status Commit(Lasting lasting = Lasting::kNewFile);

 private:
  ReplacementFile(std::string path, StagingFile file)
      : path_(std::move(path)), file_(std::move(file)) {}

  std::string path_;
  StagingFile file_;
};

// ReplacementFile in one call.
Status WriteFileReplacing(const std::string& path, std::string_view data, mode_t mode,
                          Lasting lasting = Lasting::kNewFile);

}  // namespace core
