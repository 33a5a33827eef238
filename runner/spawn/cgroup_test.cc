#include "runner/spawn/cgroup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/osfile.h"
#include "core/text.h"
#include "runner/spawn/spawn.h"
#include "testsupport/eventually.h"
#include "testsupport/proc_status.h"
#include "testsupport/scratch_cgroup.h"
#include "testsupport/temp_dir.h"

namespace runner::spawn {
namespace {

// Where the runner's own cgroup lies, as machines differ: a cgroup2 tree
// alone at /sys/fs/cgroup, one beside version 1 controllers, one whose mount
// shows a subtree (a container's), none at all.
TEST(CgroupDirectoryTest, FromMountsAndTheProcessesCgroup) {
  const std::string hybrid =
      "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string unified =
      "25 22 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
      "rw,nsdelegate\n";
  const std::string subtree =
      "30 20 0:26 /kubepods/pod1 /sys/fs/cgroup ro,relatime - cgroup2 cgroup rw\n";
  const std::string escaped = "30 20 0:26 / /mnt/my\\040cgroups rw - cgroup2 cgroup2 rw\n";
  struct Case {
    std::string name;
    std::string mountinfo;
    std::string cgroup;
    std::string expected;  // the directory, or the error's text
    bool ok;
  } cases[] = {
      {"beside version 1, in the root", hybrid, "9:name=systemd:/\n4:memory:/x\n0::/\n",
       "/sys/fs/cgroup/unified", true},
      {"beside version 1, in a service", hybrid, "0::/runner.service\n",
       "/sys/fs/cgroup/unified/runner.service", true},
      {"alone", unified, "0::/system.slice/runner.service\n",
       "/sys/fs/cgroup/system.slice/runner.service", true},
      {"a subtree mounted", subtree, "0::/kubepods/pod1/runner\n", "/sys/fs/cgroup/runner", true},
      {"the subtree's root", subtree, "0::/kubepods/pod1\n", "/sys/fs/cgroup", true},
      {"an escaped mount point", escaped, "0::/a\n", "/mnt/my cgroups/a", true},
      {"no cgroup2 mount", "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", "0::/\n",
       "no cgroup2 hierarchy is mounted", false},
      {"only version 1", hybrid, "4:memory:/x\n", "the process is in no cgroup2 cgroup", false},
      {"outside the mount", subtree, "0::/other\n",
       "its cgroup /other is outside the cgroup2 mount", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = CgroupDirectoryFrom(c.mountinfo, c.cgroup);
    if (c.ok) {
      ASSERT_TRUE(dir) << dir.error().Message();
      EXPECT_EQ(*dir, c.expected);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().Message(), c.expected);
    }
  }
}

// KillAll ends every process inside, however it got away from its parent,
// counts them, and leaves the cgroup empty to be removed.
TEST(CgroupTest, KillAllEndsEveryProcessInsideThenItCanBeRemoved) {
  auto cgroup = testsupport::ScratchCgroup::Make();
  ASSERT_TRUE(cgroup) << cgroup.error().Message();
  Options options;
  options.argv = {"sh", "-c", "setsid sleep 600 & (sleep 600 &); exec sleep 600"};
  options.cgroup = cgroup->fd();
  auto process = Start(core::Context::Background(), options);
  ASSERT_TRUE(process) << process.error().Message();
  // Three sleeps, once the shell, the setsid and the subshell are done.
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto inside = cgroup->cgroup().Processes();
    if (!inside || inside->size() != 3) return false;
    return std::all_of(inside->begin(), inside->end(), [](pid_t pid) {
      auto comm = core::ReadFile("/proc/" + std::to_string(pid) + "/comm");
      return comm && core::TrimSpace(*comm) == "sleep";
    });
  }));

  auto killed = cgroup->cgroup().KillAll(core::Context::Background());
  ASSERT_TRUE(killed) << killed.error().Message();
  EXPECT_EQ(*killed, 3u);
  auto ended = process->Reap();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  auto left = cgroup->cgroup().Processes();
  ASSERT_TRUE(left);
  EXPECT_THAT(*left, testing::IsEmpty());
  ASSERT_TRUE(cgroup->cgroup().Remove());
  EXPECT_FALSE(std::filesystem::exists(cgroup->path()));
  EXPECT_TRUE(cgroup->cgroup().Remove()) << "gone already";

  // A name that is taken is not taken over.
  auto again = Cgroup::Make(std::filesystem::path(cgroup->path()).parent_path(), "..");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), testing::StartsWith("mkdir "));
}

// A kernel without cgroup.kill leaves a new cgroup without the file, as a
// plain directory is: such a child is refused and removed, unless one made
// below the same parent has passed already.
TEST(CgroupTest, AChildWithoutCgroupKillIsRefusedUnlessKnownToPass) {
  struct Case {
    std::string name;
    Cgroup::KillCheck check;
    bool made;
  } cases[] = {
      {"checked", Cgroup::KillCheck::kCheck, false},
      {"known to pass", Cgroup::KillCheck::kKnownToPass, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir parent;
    core::UniqueFd fd(::open(parent.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    auto made = Cgroup::MakeAt(fd.get(), parent.str(), "child", c.check);
    EXPECT_EQ(std::filesystem::is_directory(parent.path() / "child"), c.made);
    if (c.made) {
      ASSERT_TRUE(made) << made.error().Message();
      EXPECT_EQ(made->path(), parent.str() + "/child");
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error().Message(),
                testing::StartsWith("the kernel cannot end a cgroup's processes at once"));
  }
}

}  // namespace
}  // namespace runner::spawn
