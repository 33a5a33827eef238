/*
 * Notes the state of the flushed path and of the watched file before passing the flush on, so a
 * record exists even when the real flush fails.
 */
#include "testsupport/recording_disk_sync.h"

#include <sys/stat.h>

#include "core/osfile.h"

namespace testsupport {

namespace {

// Nothing for a directory (its read fails) or a missing file.
std::optional<std::string> Content(const std::filesystem::path& path) {
  auto content = core::ReadFile(path.string());
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace

core::Status RecordingDiskSync::Sync(const std::string& path) {
  Flush flush{path, Content(path), 0, Content(watched_)};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) flush.mode = st.st_mode & 07777;
  {
    // The lock covers only the append, so reading files and flushing stay outside it.
    std::lock_guard lock(mu_);
    flushes_.push_back(std::move(flush));
  }
  return core::SystemDiskSync().Sync(path);
}

std::vector<RecordingDiskSync::Flush> RecordingDiskSync::Flushes() const {
  std::lock_guard lock(mu_);
  return flushes_;
}

}  // namespace testsupport
