// A DiskSync that notes every flush, with what a watched file held at that
// moment, and then flushes for real: tests of files renamed into place use it
// to see that the new file reached the disk before its final name pointed at
// it, and the directory after.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/durable_file.h"

namespace testsupport {

class RecordingDiskSync : public core::DiskSync {
 public:
  struct Flush {
    std::string path;
    // The flushed file's content and mode; nothing for a directory.
    std::optional<std::string> content;
    mode_t mode = 0;
    // The watched file's content; nothing when it did not exist.
    std::optional<std::string> watched;
  };

  explicit RecordingDiskSync(std::filesystem::path watched) : watched_(std::move(watched)) {}
  core::Status Sync(const std::string& path) override;
  std::vector<Flush> Flushes() const;

 private:
  const std::filesystem::path watched_;
  mutable std::mutex mu_;
  std::vector<Flush> flushes_;
};

}  // namespace testsupport
