// A tiny file system of its own for a test that needs a full disk: a tmpfs
// of a given size mounted on a fresh temporary directory, filled up on
// request and unmounted when the object goes. Mounting needs the right to
// mount (root); where the system refuses, Mount says why, for the test to
// skip with.
//
//   auto fs = testsupport::SmallFilesystem::Mount(64 * 1024);
//   if (!fs) GTEST_SKIP() << fs.error().Message();
//   ... open a file under (*fs)->path() ...
//   (*fs)->Fill();   // the next write that needs a new block fails
//   (*fs)->Free();   // room again
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/error.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

class SmallFilesystem {
 public:
  static core::Result<std::unique_ptr<SmallFilesystem>> Mount(size_t bytes);
  ~SmallFilesystem();
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  std::string path() const { return dir_.str() + "/fs"; }
  // Takes every free block with a file of its own ("<path>/.filler").
  void Fill();
  void Free();

 private:
  SmallFilesystem() = default;
  TempDir dir_;
};

}  // namespace testsupport
