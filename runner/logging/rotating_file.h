// A log file that rotates itself by size.
//
// When a write would make the file larger than the maximum size, the file is
// renamed to a backup named after the rotation time in UTC
// (varn-runner.log -> varn-runner-2025-01-31T14-05-09.123.log) and a new
// file is started with the old one's mode and owner. At most max_backups
// backups are kept (the oldest removed first) and backups older than
// max_age_days are removed; zero keeps all. The file is opened on the first
// write and an existing file is appended to. A single write larger than the
// maximum size is refused; a write that fails partway (a full disk) is
// taken back whole.
//
// Only a regular file of this user's, with no second name, is appended to.
// Anything else at the file's path (a symbolic link, another user's file) is
// moved aside under a backup name, never followed or written to, and a new
// file of this user's takes its place; standard error says so. Every step
// (opening, rotating, pruning) works relative to one descriptor of the
// file's directory, so the directory cannot be swapped between them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/osfile.h"
#include "runner/logging/logger.h"

namespace runner::logging {

struct RotatingFileOptions {
  // The file's path; with `directory`, it names the file in messages and its
  // last element is the file's name in that directory.
  std::string filename;
  // The open directory that holds the file. None: the directory of
  // `filename`, made (mode 0744) when missing and opened at the first write.
  std::shared_ptr<const core::UniqueFd> directory{};
  int max_size_mb = 0;  // megabytes of 1,048,576 bytes; 0 means 100
  int max_backups = 0;
  int max_age_days = 0;
};

class RotatingFile {
 public:
  // Rotation times come from `clock`, which must outlive the file.
  RotatingFile(RotatingFileOptions options, core::Clock& clock);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  core::Status Write(std::string_view data);
  // Closes the file; a later write opens it again.
  core::Status Close();

  const std::string& filename() const { return options_.filename; }
  int64_t MaxBytes() const;

  // The name of the backup of `filename` rotated at `when`.
  static std::string BackupName(std::string_view filename,
                                std::chrono::system_clock::time_point when);

 private:
  core::Status OpenDirectory() REQUIRES(mu_);
  core::Status OpenExistingOrNew(size_t write_len) REQUIRES(mu_);
  core::Status OpenNew() REQUIRES(mu_);
  core::Status Rotate() REQUIRES(mu_);
  void RemoveOldBackups() REQUIRES(mu_);
  std::chrono::system_clock::time_point Now() const;

  const RotatingFileOptions options_;
  core::Clock& clock_;
  const std::string name_;  // in the directory
  core::Mutex mu_;
  std::shared_ptr<const core::UniqueFd> dir_ GUARDED_BY(mu_);
  core::UniqueFd fd_ GUARDED_BY(mu_);
  int64_t size_ GUARDED_BY(mu_) = 0;
  core::RecordAppender appender_ GUARDED_BY(mu_);
};

// A logger sink on a rotating file. A line the file refuses is reported on
// standard error; the other sinks still get it.
class FileSink : public Sink {
 public:
  explicit FileSink(std::shared_ptr<RotatingFile> file) : file_(std::move(file)) {}
  void Write(std::string_view line) override;

 private:
  std::shared_ptr<RotatingFile> file_;
};

}  // namespace runner::logging
