/*
 * Exercises the directory lock from a second process, from a second open in the same process and
 * from many threads at once. Most tests take the lock with Acquire on a fresh temporary directory,
 * then look at the error, the pid in the file or whether the file exists. Together they pin down
 * that the flock decides who holds the lock, not the file's presence, and that removing the file
 * on Unlock never lets two holders in.
 */
#include "runner/lockfile/lockfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.h"

namespace runner::lockfile {
namespace {

std::string PidLine(pid_t pid) { return std::to_string(pid) + "\n"; }

TEST(LockTest, AnotherProcessHoldingTheLockIsRefused) {
  testsupport::TempDir dir;
  // One pipe carries the child's answer to the parent, the other tells the child to end; the
  // blocking reads put the steps in order without sleeps.
  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = Acquire(dir.str());
    char c = lock ? 'y' : 'n';
    (void)!write(to_parent[1], &c, 1);
    (void)!read(to_child[0], &c, 1);  // hold until told to end
    // Runs no destructors, so the child's Lock does not remove its file. The kernel closes the
    // descriptor and the flock goes with it, as when a process dies.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto second = Acquire(dir.str());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ErrLockHeld());
  EXPECT_EQ(second.error().Message(), "lock is already held by another process");
  // The refused attempt left the holder's pid alone, since Acquire writes only after it has won
  // the lock.
  EXPECT_EQ(dir.Read(".runner.lock"), PidLine(child));

  // A holder that ends without unlocking leaves its file behind, unlocked.
  (void)!write(to_child[1], "x", 1);
  int status = 0;
  // Once the child has been waited for, its descriptors are closed, so the lock is certain to be
  // free.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  auto taken_over = Acquire(dir.str());
  ASSERT_TRUE(taken_over) << taken_over.error().Message();
  EXPECT_EQ(dir.Read(".runner.lock"), PidLine(getpid()));
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
}

TEST(LockTest, SecondAcquireInTheSameProcessFails) {
  testsupport::TempDir dir;
  auto first = Acquire(dir.str());
  ASSERT_TRUE(first) << first.error().Message();
  // An flock belongs to the open file, not to the process, so this second open conflicts with the
  // first.
  auto second = Acquire(dir.str());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrLockHeld()));
  EXPECT_EQ(dir.Read(".runner.lock"), PidLine(getpid()));
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / ".runner.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LockTest, UnlockRemovesTheFileAndLetsTheNextAcquireIn) {
  testsupport::TempDir dir;
  auto lock = Acquire(dir.str());
  ASSERT_TRUE(lock);
  // Old content of a file left behind is replaced, not appended to.
  EXPECT_TRUE(lock->Unlock());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".runner.lock"));
  EXPECT_TRUE(lock->Unlock());  // a second call does nothing

  // Longer than a pid line on purpose: writing over its start without truncating would leave a
  // tail behind.
  dir.Write(".runner.lock", "999999999\nleft over by a crashed runner\n");
  auto again = Acquire(dir.str());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(dir.Read(".runner.lock"), PidLine(getpid()));
}

TEST(LockTest, UnopenableFileIsAnErrorNotAHeldLock) {
  testsupport::TempDir dir;
  // O_CREAT makes the file but not its parent directories, so the open fails before any lock is
  // tried.
  std::string missing = dir.str() + "/no/such/dir";
  auto r = Acquire(missing);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrLockHeld()));
  EXPECT_EQ(r.error().Message(), "failed to open lock file: open " + missing +
                                     "/.runner.lock: no such file or directory");
  if (geteuid() != 0) {  // root may write anywhere
    std::filesystem::create_directory(dir.path() / "ro");
    // Read and search but no write permission: the lock file cannot be created in it.
    chmod((dir.path() / "ro").c_str(), 0500);
    auto ro = Acquire(dir.str() + "/ro");
    ASSERT_FALSE(ro);
    EXPECT_THAT(ro.error().Message(), testing::EndsWith(": permission denied"));
  }
}

// Holders come and go as fast as they can; each unlock removes the file and
// the next acquire creates a new one. At no time may two hold the lock.
TEST(LockTest, UnlinkAndRecreateBetweenAcquiresNeverGivesTwoHolders) {
  testsupport::TempDir dir;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> acquired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        auto lock = Acquire(dir.str());
        // A refused attempt is used up, not repeated, so how many succeed depends on scheduling;
        // the test asks only for more than none.
        if (!lock) continue;
        ++acquired;
        // fetch_add returns the count before it, so a sole holder sees 0 and anything else is an
        // overlap.
        if (holders.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        // Counted out before Unlock; afterwards another thread may already hold the lock and would
        // be taken for an overlap.
        holders.fetch_sub(1);
        EXPECT_TRUE(lock->Unlock());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(acquired.load(), 0);
}

}  // namespace
}  // namespace runner::lockfile
