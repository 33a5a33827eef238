// A cgroup of a test's own below the test process's cgroup, for the tests
// of what starts children inside one; ended and removed when it goes. The
// tests run as root; elsewhere Make says why there is none.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "runner/spawn/cgroup.h"

namespace testsupport {

class ScratchCgroup {
 public:
  static core::Result<ScratchCgroup> Make();
  ScratchCgroup(ScratchCgroup&& other) noexcept
      : cgroup_(std::exchange(other.cgroup_, std::nullopt)),
        hierarchy_path_(std::move(other.hierarchy_path_)) {}
  ScratchCgroup& operator=(ScratchCgroup&&) = delete;
  ~ScratchCgroup();

  int fd() const { return cgroup_->fd(); }
  const std::string& path() const { return cgroup_->path(); }
  runner::spawn::Cgroup& cgroup() { return *cgroup_; }
  // Its path as /proc/<pid>/cgroup of a process inside shows it ("0::<path>").
  const std::string& hierarchy_path() const { return hierarchy_path_; }

 private:
  ScratchCgroup(runner::spawn::Cgroup cgroup, std::string hierarchy_path)
      : cgroup_(std::move(cgroup)), hierarchy_path_(std::move(hierarchy_path)) {}

  std::optional<runner::spawn::Cgroup> cgroup_;
  std::string hierarchy_path_;
};

}  // namespace testsupport
