/*
 * Reads a path's mode bits through stat, which follows a symlink to its target.
 */
#include "testsupport/file_mode.h"

#include <sys/stat.h>

namespace testsupport {

mode_t FileMode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

}  // namespace testsupport
