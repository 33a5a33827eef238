#include "runner/native/process_group.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/eventually.h"
#include "testsupport/proc_status.h"
#include "testsupport/temp_dir.h"

namespace runner::native {
namespace {

namespace fs = std::filesystem;

// A sleeping child of this process that leads a group of its own, run
// through a link whose name puts blanks and parentheses into its command
// name.
pid_t StartSleeper(const fs::path& program, pid_t group) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, group);
    ::execl(program.c_str(), program.c_str(), "600", nullptr);
    ::_exit(127);
  }
  ::setpgid(pid, group == 0 ? pid : group);
  return pid;
}

std::string CommandName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

bool EndedBySigkill(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(ProcessGroup, KilledOnlyWhenItsLeaderStartedAtTheRecordedTime) {
  testsupport::TempDir dir;
  const fs::path program = dir.path() / "sl) e (ep";
  fs::create_symlink("/bin/sleep", program);
  struct Case {
    std::string name;
    uint64_t start_offset;  // added to the leader's true start time
    bool killed;
  } cases[] = {
      {"a later process with the same id", 1, false},
      {"the recorded process", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t leader = StartSleeper(program, 0);
    const pid_t member = StartSleeper(program, leader);
    ASSERT_GT(leader, 0);
    ASSERT_GT(member, 0);
    ASSERT_TRUE(testsupport::Eventually([&] { return CommandName(leader) == "sl) e (ep"; }));
    auto started = ProcessStartTime(leader);
    ASSERT_TRUE(started) << started.error().Message();
    EXPECT_GT(*started, 0u);

    EXPECT_EQ(KillProcessGroupIfSame(leader, *started + c.start_offset), c.killed);
    if (!c.killed) {
      EXPECT_EQ(::kill(leader, 0), 0) << "the leader was touched";
      EXPECT_EQ(::kill(member, 0), 0) << "the member was touched";
      ::kill(-leader, SIGKILL);
    }
    EXPECT_TRUE(EndedBySigkill(leader));
    EXPECT_TRUE(EndedBySigkill(member));
  }
  EXPECT_FALSE(ProcessStartTime(0x3fffffff));
  EXPECT_FALSE(KillProcessGroupIfSame(0, 0));
}

// A step whose first process has exited (`sleep 300 & echo $! > pidfile`)
// leaves a group without its leader: its members are still found and
// killed, unless one of them started before the recorded leader did, which
// the recorded group's members cannot have.
TEST(ProcessGroup, ALeaderlessGroupIsKilledWhenItsMembersStartedAfterTheRecordedLeader) {
  struct Case {
    std::string name;
    bool recorded_later;  // the record says the leader started after the members
    bool killed;
  } cases[] = {
      {"members started after the recorded leader", false, true},
      {"a member started before it", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t leader = StartSleeper("/bin/sleep", 0);
    const pid_t member = StartSleeper("/bin/sleep", leader);
    ASSERT_GT(member, 0);
    auto started = ProcessStartTime(leader);
    ASSERT_TRUE(started) << started.error().Message();
    auto member_started = ProcessStartTime(member);
    ASSERT_TRUE(member_started);
    ::kill(leader, SIGKILL);
    ASSERT_TRUE(EndedBySigkill(leader));
    ASSERT_FALSE(ProcessStartTime(leader)) << "the leader is gone";

    EXPECT_EQ(KillProcessGroupIfSame(leader, c.recorded_later ? *member_started + 1 : *started),
              c.killed);
    if (c.killed) {
      EXPECT_TRUE(testsupport::EventuallyEnded(member));
    } else {
      EXPECT_TRUE(testsupport::ProcessRuns(member)) << "the member was touched";
    }
    ::kill(member, SIGKILL);
    EXPECT_TRUE(EndedBySigkill(member));
  }
  // Nothing left of the group: nothing to kill.
  const pid_t gone = StartSleeper("/bin/sleep", 0);
  auto started = ProcessStartTime(gone);
  ASSERT_TRUE(started);
  ::kill(gone, SIGKILL);
  ASSERT_TRUE(EndedBySigkill(gone));
  EXPECT_FALSE(KillProcessGroupIfSame(gone, *started));
}

}  // namespace
}  // namespace runner::native
