/*
 * Redirects a descriptor to a temporary file by duplicating it, and puts the saved original back
 * once, on Text or destruction.
 */
#include "testsupport/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace testsupport {

StderrCapture::StderrCapture(int fd) : file_(dir_.path() / "stderr"), fd_(fd) {
  // Flushes earlier stdio output to the original target, so it stays out of the capture.
  std::fflush(nullptr);
  saved_ = ::dup(fd_);
  int file = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, fd_);
  ::close(file);
}

StderrCapture::~StderrCapture() { Restore(); }

std::string StderrCapture::Text() {
  Restore();
  return dir_.Read("stderr");
}

void StderrCapture::Restore() {
  if (saved_ < 0) return;
  // Text that stdio still buffers belongs to the capture.
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  saved_ = -1;
}

}  // namespace testsupport
