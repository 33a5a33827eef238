#include "testsupport/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace testsupport {

StderrCapture::StderrCapture() : file_(dir_.path() / "stderr") {
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() { Restore(); }

std::string StderrCapture::Text() {
  Restore();
  return dir_.Read("stderr");
}

void StderrCapture::Restore() {
  if (saved_ < 0) return;
  // Text that stdio still buffers belongs to the capture.
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
}

}  // namespace testsupport
