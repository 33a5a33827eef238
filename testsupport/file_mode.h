// The permission bits of a file, for tests of the modes files are made with.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace testsupport {

// The mode bits (07777) of `path`; all bits set (never a real mode) when it
// cannot be read.
mode_t FileMode(const std::filesystem::path& path);

}  // namespace testsupport
