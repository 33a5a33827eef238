/*
 * Creates a randomly named child of the test process's own cgroup, pairs its handle with the path
 * /proc reports, and on destruction kills what runs there before removing it.
 */
#include "testsupport/scratch_cgroup.h"

#include "core/context.h"
#include "core/osfile.h"
#include "core/text.h"

namespace testsupport {

core::Result<ScratchCgroup> ScratchCgroup::Make() {
  auto own = runner::spawn::OwnCgroupDirectory();
  if (!own) return core::Fail(own.error());
  auto self = core::ReadFile("/proc/self/cgroup");
  if (!self) return core::Fail(self.error());
  std::string in_hierarchy;
  for (const std::string& line : core::SplitString(*self, '\n')) {
    if (line.starts_with("0::")) in_hierarchy = line.substr(3);
  }
  const std::string name = "tollmarsh-test-" + core::RandomSuffix();
  auto made = runner::spawn::Cgroup::Make(*own, name);
  if (!made) return core::Fail(made.error());
  // A parent of "/" becomes empty, so the path starts with one slash, not two.
  return ScratchCgroup(std::move(*made), (in_hierarchy == "/" ? "" : in_hierarchy) + "/" + name);
}

ScratchCgroup::~ScratchCgroup() {
  // Empty after a move: the new object then owns the cleanup.
  if (!cgroup_) return;
  auto timeout = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
  (void)cgroup_->KillAll(timeout.ctx);  // a test that cares checks it itself
  (void)cgroup_->Remove();
  timeout.cancel();
}

}  // namespace testsupport
