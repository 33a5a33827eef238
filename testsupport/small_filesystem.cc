/*
 * Mounts a size-limited tmpfs below a temporary directory and uses up or releases its space
 * through one filler file. The destructor body unmounts before the directory member removes the
 * tree.
 */
#include "testsupport/small_filesystem.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/osfile.h"

namespace testsupport {

core::Result<std::unique_ptr<SmallFilesystem>> SmallFilesystem::Mount(size_t bytes) {
  std::unique_ptr<SmallFilesystem> fs(new SmallFilesystem());
  std::filesystem::create_directory(fs->path());
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  // On failure the early return destroys fs, whose unmount attempt then fails unnoticed while the
  // temporary directory is still removed.
  if (::mount("tmpfs", fs->path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return core::Fail(core::Wrap(core::OsError("mount tmpfs", fs->path(), errno),
                                 "cannot mount a small file system for this test"));
  }
  return fs;
}

SmallFilesystem::~SmallFilesystem() { ::umount2(path().c_str(), MNT_DETACH); }

void SmallFilesystem::Fill() {
  const std::string filler = path() + "/.filler";
  // Appending lets a repeated Fill continue after the existing filler. A short or failed write
  // ends each loop below.
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, 'f');
  // Whole blocks, then single bytes, until nothing more fits.
  for (size_t piece : {block.size(), size_t{1}}) {
    while (::write(fd, block.data(), piece) == static_cast<ssize_t>(piece)) {
    }
  }
  ::close(fd);
}

void SmallFilesystem::Free() { ::unlink((path() + "/.filler").c_str()); }

}  // namespace testsupport
