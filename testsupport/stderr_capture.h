// Captures what this process writes to standard error while it lives (or to
// another of its descriptors, such as standard output).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "testsupport/temp_dir.h"

namespace testsupport {

class StderrCapture {
 public:
  explicit StderrCapture(int fd = STDERR_FILENO);
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture (the descriptor is restored) and returns what was written.
  std::string Text();

 private:
  void Restore();
  TempDir dir_;
  std::filesystem::path file_;
  int fd_;
  int saved_ = -1;
};

}  // namespace testsupport
