#include "runner/job/record_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "testsupport/file_mode.h"
#include "testsupport/temp_dir.h"

namespace runner::job {
namespace {

namespace fs = std::filesystem;

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void PutBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::optional<std::string> Read(const fs::path& path) {
  auto read = ReadRecordFile(path.string());
  EXPECT_TRUE(read) << read.error().Message();
  return read ? *read : std::nullopt;
}

void Write(const fs::path& path, const std::string& content) {
  auto file = RecordFile::Open(path.string(), core::Lasting::kNewFile);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE(file->Write(content));
  ASSERT_TRUE(file->AwaitFlushed());
}

// The file as a write of `content` would leave it, had the write stopped
// after `kept` of the bytes it changes (the rest as they were, or garbage).
std::string Torn(const fs::path& path, const std::string& content, size_t kept, bool garbage) {
  const std::string before = Bytes(path);
  const fs::path copy = path.string() + ".copy";
  PutBytes(copy, before);
  Write(copy, content);
  const std::string after = Bytes(copy);
  fs::remove(copy);
  EXPECT_EQ(after.size(), before.size());
  size_t first = 0;
  while (first < before.size() && before[first] == after[first]) ++first;
  size_t end = before.size();
  while (end > first && before[end - 1] == after[end - 1]) --end;
  std::string torn = before;
  for (size_t i = first; i < end; ++i) {
    if (i - first < kept) {
      torn[i] = after[i];
    } else if (garbage) {
      torn[i] = '\xa5';
    }
  }
  return torn;
}

// A write torn anywhere in either slot (its header or its content, cut
// short or followed by garbage) leaves the record the other slot holds,
// and the next write goes over the torn slot, never over the whole one.
TEST(RecordFile, ATornSlotLeavesTheOtherWhole) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "record";
  Write(path, "first");
  // The first write into the blank second slot, torn.
  const std::string one = Bytes(path);
  PutBytes(path, Torn(path, "second", 10, false));
  EXPECT_EQ(Read(path), "first");
  PutBytes(path, one);
  Write(path, "second");
  const std::string whole = Bytes(path);
  struct Case {
    std::string name;
    size_t kept;
    bool garbage;
  } cases[] = {
      {"garbage over the header and content", 0, true}, {"the number alone", 1, false},
      {"the header, not the content", 16, false},       {"half the content", 19, false},
      {"half the content, then garbage", 19, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third write goes over the first slot: torn, the second is read.
    PutBytes(path, whole);
    PutBytes(path, Torn(path, "third!", c.kept, c.garbage));
    EXPECT_EQ(Read(path), "second");
    Write(path, "fourth");
    EXPECT_EQ(Read(path), "fourth");
    // Now over the second slot: torn, the fourth (in the first) is read.
    PutBytes(path, Torn(path, "fifth!", c.kept, c.garbage));
    EXPECT_EQ(Read(path), "fourth");
    Write(path, "sixth");
    EXPECT_EQ(Read(path), "sixth");
    Write(path, "seventh");
    EXPECT_EQ(Read(path), "seventh");
  }
}

TEST(RecordFile, WhatHoldsNoRecord) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "record";
  EXPECT_EQ(Read(path), std::nullopt);
  // Made, not yet written; and written empty.
  {
    auto file = RecordFile::Open(path.string(), core::Lasting::kNewFile);
    ASSERT_TRUE(file) << file.error().Message();
    EXPECT_EQ(testsupport::FileMode(path), 0600u);
    EXPECT_EQ(fs::file_size(path), 16u * 1024);
    EXPECT_EQ(Read(path), std::nullopt);
    ASSERT_TRUE(file->Write(""));
    EXPECT_EQ(Read(path), "");
  }
  // Torn in both slots: an error, and a new write makes it whole again.
  PutBytes(path, std::string(16 * 1024, 'x'));
  auto torn = ReadRecordFile(path.string());
  ASSERT_FALSE(torn);
  EXPECT_TRUE(torn.error().Is(ErrRecordTorn())) << torn.error().Message();
  EXPECT_EQ(torn.error().Message(), "read " + path.string() + ": no slot reads whole");
  Write(path, "again");
  EXPECT_EQ(Read(path), "again");

  // A record that is not flushed may be emptied, and is written from there.
  const fs::path step = dir.path() / "step";
  auto file = RecordFile::Open(step.string(), core::Lasting::kUntilPowerLoss);
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE(file->Write("one"));
  ASSERT_TRUE(file->Truncate());
  EXPECT_EQ(fs::file_size(step), 0u);
  EXPECT_EQ(Read(step), std::nullopt);
  ASSERT_TRUE(file->Write("two"));
  EXPECT_EQ(Read(step), "two");
  EXPECT_FALSE(file->Write(std::string(kRecordFileMaxContent + 1, 'x')));
}

// What stands at the record's name and is not one of this user's records
// is replaced, never written through.
TEST(RecordFile, AForeignFileIsReplacedNotWrittenThrough) {
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  const fs::path target = elsewhere.Write("target", "keep");
  const fs::path path = dir.path() / "record";
  fs::create_symlink(target, path);
  EXPECT_FALSE(ReadRecordFile(path.string()));
  Write(path, "mine");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(Read(path), "mine");
  EXPECT_EQ(elsewhere.Read("target"), "keep");
  // A file of another size (an earlier, shorter record) is made afresh.
  PutBytes(path, "short");
  Write(path, "mine again");
  EXPECT_EQ(Read(path), "mine again");
}

// A file kept open while others may have written it is taken up as it is
// found: a slot torn meanwhile gets the next write, the whole one stays; a
// file that is no longer at the path wants opening again.
TEST(RecordFile, RenewTakesUpTheFileAsItIsFound) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> meanwhile;
    bool renewed;
    std::string read;
    // The slot the next write went over, and what the other holds.
    size_t written_slot = 0;
    std::string other = "";
  } cases[] = {
      {"nothing", [](const fs::path&) {}, true, "three", 0, "two"},
      {"the latest slot torn",
       [](const fs::path& path) {
         std::string bytes = Bytes(path);
         bytes[kRecordFileSlotSize] = '\xa5';
         PutBytes(path, bytes);
       },
       true, "three", 1, "one"},
      {"another file put in its place",
       [](const fs::path& path) {
         fs::remove(path);
         Write(path, "other");
       },
       false, "other"},
      // Of the same size: only its times tell the file has changed.
      {"a slot written by another", [](const fs::path& path) { Write(path, "other"); }, true,
       "three", 1, "other"},
      {"a slot written by another, its modification time put back",
       [](const fs::path& path) {
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         Write(path, "other");
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       true, "three", 1, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "record";
    auto file = RecordFile::Open(path.string(), core::Lasting::kNewFile);
    ASSERT_TRUE(file) << file.error().Message();
    ASSERT_TRUE(file->Write("one"));
    ASSERT_TRUE(file->Write("two"));
    ASSERT_TRUE(file->AwaitFlushed());
    c.meanwhile(path);
    auto renewed = file->Renew();
    ASSERT_TRUE(renewed) << renewed.error().Message();
    EXPECT_EQ(*renewed, c.renewed);
    if (!*renewed) {
      EXPECT_EQ(Read(path), c.read);
      continue;
    }
    ASSERT_TRUE(file->Write("three"));
    ASSERT_TRUE(file->AwaitFlushed());
    EXPECT_EQ(Read(path), c.read);
    std::string bytes = Bytes(path);
    bytes[c.written_slot * kRecordFileSlotSize] = '\xa5';
    PutBytes(path, bytes);
    EXPECT_EQ(Read(path), c.other);
  }
}

// A write's flush runs on after it returns; its failure comes once, from
// the wait for it, and the next write waits for it first. Each write is
// flushed once, whichever thread gets to it.
TEST(RecordFile, TheFlushRunsInTheBackgroundAndItsFailureIsAwaited) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "record";
  std::atomic<int> flushes = 0;
  std::atomic<bool> overtaken = false;
  auto file = RecordFile::Open(path.string(), core::Lasting::kNewFile, [&](int) -> core::Status {
    const int n = ++flushes;
    if (n == 1) return core::Fail("disk gone");
    // The second write's flush, before the third write is in the file.
    if (n == 2 && Read(path) == "three") overtaken = true;
    return core::Ok();
  });
  ASSERT_TRUE(file) << file.error().Message();
  ASSERT_TRUE(file->Write("one"));
  auto failed = file->AwaitFlushed();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "flush " + path.string() + ": disk gone");
  EXPECT_TRUE(file->AwaitFlushed());
  ASSERT_TRUE(file->Write("two"));
  ASSERT_TRUE(file->Write("three"));
  EXPECT_GE(flushes.load(), 2);
  EXPECT_TRUE(file->AwaitFlushed());
  EXPECT_EQ(flushes.load(), 3);
  EXPECT_FALSE(overtaken.load());
  EXPECT_EQ(Read(path), "three");
}

// The flushes of a file's writes run on one thread of its own, kept for
// the file's life, never on one started per write; one due when the file
// goes is done before it closes.
TEST(RecordFile, OneThreadFlushesEveryWrite) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "record";
  std::mutex mu;
  std::set<std::thread::id> threads;
  int flushes = 0;
  {
    auto file = RecordFile::Open(path.string(), core::Lasting::kNewFile, [&](int) -> core::Status {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      ++flushes;
      return core::Ok();
    });
    ASSERT_TRUE(file) << file.error().Message();
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(file->Write("write " + std::to_string(i)));
      if (i % 2 == 0) {
        ASSERT_TRUE(file->AwaitFlushed());
      }
    }
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(flushes, 20);
  // The test's own thread, for a flush it got to first, and the file's.
  threads.erase(std::this_thread::get_id());
  EXPECT_LE(threads.size(), 1u);
  EXPECT_EQ(Read(path), "write 19");
}

}  // namespace
}  // namespace runner::job
