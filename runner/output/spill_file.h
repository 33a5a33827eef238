// The spill file of a step log writer: the step's JSON lines on disk, in
// the system's temporary directory, readable and writable by the owner only,
// appended with positioned writes and read back in chunks; what went up
// can give its space back without moving any offset. Its name is
// removed as soon as it is made, so the file goes with its descriptor: when
// the object goes, and also when the process is killed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/osfile.h"

namespace runner::output {

class SpillFile {
 public:
  // Creates "s3log-<job>-<step>-<random digits>" in `dir` (the system's
  // temporary directory when empty). The job id is reduced to letters,
  // digits, '.', '_' and '-' (anything else becomes '_') and shortened, so
  // whatever the service sends, the file stays inside `dir`.
  static core::Result<std::unique_ptr<SpillFile>> Create(const std::filesystem::path& dir,
                                                         std::string_view job_id,
                                                         int32_t step_index);
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  core::Status WriteAt(std::string_view data, int64_t offset);
  // Exactly `into.size()` bytes at `offset`, into the caller's buffer; a
  // short file is an error.
  core::Status ReadAt(int64_t offset, std::span<char> into) const;

  // Gives back the disk space of `length` bytes at `offset`, which read as
  // zeros from then on; the file's size and every other byte stay.
  core::Status PunchHole(int64_t offset, int64_t length);

  // The name it was made under (for messages; it names nothing now).
  const std::filesystem::path& path() const { return path_; }

 private:
  SpillFile(core::UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  core::UniqueFd fd_;
  std::filesystem::path path_;
};

// The job id as it appears in a spill file name.
std::string SpillFileJobPart(std::string_view job_id);

}  // namespace runner::output
