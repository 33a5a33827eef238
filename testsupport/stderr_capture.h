// Captures what this process writes to standard error while it lives.
#pragma once

#include <filesystem>
#include <string>

#include "testsupport/temp_dir.h"

namespace testsupport {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture (standard error is restored) and returns what was written.
  std::string Text();

 private:
  void Restore();
  TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace testsupport
