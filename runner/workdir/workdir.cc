/*
 * Creates the directory through core::CreateDirectories and puts its own words in front of any
 * error.
 */
#include "runner/workdir/workdir.h"

#include "core/osfile.h"

namespace runner::workdir {

core::Status Create(const std::string& dir) {
  if (auto made = core::CreateDirectories(dir, 0750); !made) {
    return core::Fail(core::Wrap(made.error(), "failed to create working directory"));
  }
  return core::Ok();
}

}  // namespace runner::workdir
