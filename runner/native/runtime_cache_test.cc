/*
 * Drives the runtime-tool cache through its public calls against a temporary working directory, a
 * local release server that counts requests and a fake clock. The first tests check tag parsing
 * and the tag grammar alone; the rest share one fixture, whose helpers publish a tool, age a file
 * and build a cache over the same directory. Two caches built in one test thus stand for two jobs
 * that share a disk. Results are judged by what is left on disk, how many requests were made and
 * what was logged. Tests that set the local-build variable change the whole process, so they unset
 * it again.
 */
#include "runner/native/runtime_cache.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "core/sync.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/file_mode.h"
#include "testsupport/log_capture.h"
#include "testsupport/recording_disk_sync.h"
#include "testsupport/release_server.h"
#include "testsupport/signing.h"
#include "testsupport/temp_dir.h"

namespace runner::native {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::TestKey;

// A colon counts only after the last slash. In "registry.example.com:5000/tools/quarrow" the last
// element is "quarrow", so the port is not taken for a tag and the result is "latest"; in
// "localhost:5000/quarrow:v2" it is "v2". "quarrow:" gives an empty tag rather than "latest",
// which lets the lookup refuse it.
TEST(ImageTagTest, Table) {
  struct Case {
    std::string ref;
    std::string tag;
  } cases[] = {
      {"registry.example.com/tools/quarrow:1.4.2", "1.4.2"},
      {"registry.example.com:5000/tools/quarrow", "latest"},
      {"localhost:5000/quarrow:v2", "v2"},
      {"quarrow:1.4.2", "1.4.2"},
      {"1.4.2", "1.4.2"},
      {"quarrow:", ""},
      {"tools/quarrow", "latest"},
      {"a/b:c:d", "d"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ImageTag(c.ref), c.tag) << c.ref;
}

// The length limit lies between 128 and 129 characters. A leading "." or "-" is refused, while "_"
// may lead and "." and "-" may follow. "%2e%2e" fails on its percent signs, so an escaped ".."
// does not get through either, and a trailing newline spoils an otherwise valid tag.
TEST(ImageTagTest, Grammar) {
  struct Case {
    std::string tag;
    bool valid;
  } cases[] = {
      {"1.4.2", true},
      {"latest", true},
      {"_x", true},
      {"v1.0-rc_1", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"-x", false},
      {"a/b", false},
      {"a b", false},
      {"a\\b", false},
      {"%2e%2e", false},
      {"1.4.2\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidImageTag(c.tag), c.valid) << c.tag;
}

// Takes a full path, for files that do not lie below the fixture's working directory. A file that
// cannot be opened reads as "", so comparing with a known non-empty text also proves that the file
// exists.
std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Caches are locals of the tests and so are destroyed before the fixture's members. That matters
// because a cache keeps a reference to the clock and may still have a clean-up running until its
// destructor returns.
class CacheTest : public ::testing::Test {
 protected:
  // With the variable set, lookups would fill "dev-" entries and fetch nothing. It may come from
  // the caller's environment, or from an earlier test that stopped at a failed assertion before
  // its own unsetenv.
  void SetUp() override { unsetenv(std::string(kRuntimeLocalPathVar).c_str()); }

  // The download address already includes the releases path, so requests arrive under the same
  // paths that ToolPath builds. The flush object is only borrowed and must outlive the returned
  // cache; null keeps the system's own flush.
  std::unique_ptr<Cache> MakeCache(core::DiskSync* disk_sync = nullptr) {
    RuntimeCacheSource source;
    source.download_url = releases_.Url() + std::string(kRuntimeReleasesPath);
    source.public_key_pem = key_->PublicPem();
    source.disk_sync = disk_sync;
    return std::make_unique<Cache>(base_.str(), clock_, source);
  }
  // For "1.4.2" this gives "/pub/vanto-quarrow/releases/1.4.2/linux/amd64/quarrow-cli". The
  // signature is requested under the same path with ".sigstore.json" added.
  std::string ToolPath(const std::string& tag) const {
    return std::string(kRuntimeReleasesPath) + "/" + tag + "/linux/amd64/quarrow-cli";
  }
  // Signs with the key whose public half MakeCache hands to the cache, so the body verifies.
  // Publishing a tag again replaces what is served.
  void Publish(const std::string& tag, const std::string& body) {
    releases_.PutSigned(ToolPath(tag), body, *key_);
  }
  fs::path Root() const { return base_.path() / ".runtime-cache"; }
  // Sets a file's modification time `age` before the cache's clock.
  void Age(const fs::path& path, std::chrono::hours age) {
    // Ages are counted back from the fake clock, since that is what the cache measures on; the
    // system's time plays no part.
    auto when = clock_.WallNow() - age;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
    // The first element is the access time and the second the modification time. Both are whole
    // seconds, which keeps them comparable with Mtime.
    timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
  // Drops the fraction of a second, so an expected time has to be floored to seconds before it is
  // compared.
  static std::chrono::system_clock::time_point Mtime(const fs::path& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  }

  testsupport::FakeClock clock_;
  const TestKey* key_ = &testsupport::SharedTestKey(0);
  testsupport::ReleaseServer releases_;
  testsupport::TempDir base_;
};

TEST_F(CacheTest, FillsAnEntryOnceThenHitsWithoutFetching) {
  Publish("1.4.2", "#!/bin/sh\necho 1.4.2\n");
  // The temporary cache dies at the end of this statement, and its destructor waits for the
  // clean-up that the lookup started. Nothing is still working on the directory when the checks
  // below run.
  auto dir = MakeCache()->GetBinaryDir(core::Context::Background(),
                                       "registry.example.com/tools/quarrow:1.4.2");
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, (Root() / "1.4.2").string());
  EXPECT_EQ(base_.Read(".runtime-cache/1.4.2/quarrow-cli"), "#!/bin/sh\necho 1.4.2\n");
  EXPECT_EQ(testsupport::FileMode(Root() / "1.4.2/quarrow-cli"), 0755u);
  // The mask covers group write and every permission of others. 0750 & 0027 is 0, whereas 0755 &
  // 0027 would leave 0005 and fail.
  EXPECT_EQ(testsupport::FileMode(Root() / "1.4.2") & 0027, 0u);
  EXPECT_EQ(releases_.Count(ToolPath("1.4.2")), 1);
  EXPECT_EQ(releases_.Count(ToolPath("1.4.2") + ".sigstore.json"), 1);

  // A later job, with a cache of its own: no request at all, and the use
  // refreshes the entry's age.
  Age(Root() / "1.4.2/quarrow-cli", std::chrono::hours(24 * 6));
  // The total also includes signature requests, so an unchanged value rules out a repeated
  // verification as well as a repeated download.
  int before = releases_.Total();
  auto again = MakeCache()->GetBinaryDir(core::Context::Background(), "quarrow:1.4.2");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *dir);
  EXPECT_EQ(releases_.Total(), before);
  // The fake clock has not moved since the file was aged, so a refreshed time equals the clock
  // exactly. Without the refresh it would lie 144 hours earlier.
  EXPECT_EQ(Mtime(Root() / "1.4.2/quarrow-cli"),
            std::chrono::floor<std::chrono::seconds>(clock_.WallNow()));
}

// After a power loss an entry must hold the whole executable or none: it is
// never verified again.
TEST_F(CacheTest, FetchedExecutableReachesTheDiskBeforeItsNameAndTheNameAfter) {
  const std::string body = "#!/bin/sh\necho 1.4.2\n";
  Publish("1.4.2", body);
  // Watches the final name: each recorded flush also notes what that name held at that moment,
  // which is how the order of flush and rename becomes visible.
  testsupport::RecordingDiskSync sync(Root() / "1.4.2/quarrow-cli");
  ASSERT_TRUE(MakeCache(&sync)->GetBinaryDir(core::Context::Background(), "quarrow:1.4.2"));
  auto flushes = sync.Flushes();
  ASSERT_EQ(flushes.size(), 2u);
  EXPECT_THAT(flushes[0].path, StartsWith((Root() / "1.4.2/quarrow-cli.tmp.").string()));
  EXPECT_EQ(flushes[0].content, body);
  // The mode is already final at the first flush, so the name cannot appear after a crash on a
  // file that lacks its execute bits.
  EXPECT_EQ(flushes[0].mode, 0755u);
  // No value means the final name did not exist yet when the temporary file was flushed.
  EXPECT_EQ(flushes[0].watched, std::nullopt);
  // The second flush is of the entry directory, made after the rename; it is what makes the new
  // name itself durable.
  EXPECT_EQ(flushes[1].path, (Root() / "1.4.2").string());
  EXPECT_EQ(flushes[1].watched, body);
}

// One cache instance serves both lookups, so a result remembered in memory would fail here just as
// a reused file would. The first reference has a port but no tag and the second names the tag
// outright; both lead to the entry "latest".
TEST_F(CacheTest, LatestIsFetchedEveryTime) {
  Publish("latest", "old");
  auto cache = MakeCache();
  auto first =
      cache->GetBinaryDir(core::Context::Background(), "registry.example.com:5000/quarrow");
  ASSERT_TRUE(first) << first.error().Message();
  Publish("latest", "new");
  auto second = cache->GetBinaryDir(core::Context::Background(), "quarrow:latest");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, (Root() / "latest").string());
  EXPECT_EQ(base_.Read(".runtime-cache/latest/quarrow-cli"), "new");
  EXPECT_EQ(releases_.Count(ToolPath("latest")), 2);
  // Only the executable is left in the entry: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(Root() / "latest"), fs::directory_iterator()), 1);
}

// Digests have to be refused before the tag is looked at: the text after the last colon of
// "quarrow:1.0@sha256:0123" is "0123", which would pass as a tag.
TEST_F(CacheTest, RefusedReferences) {
  struct Case {
    std::string ref;
    std::string error;
  } cases[] = {
      {"quarrow@sha256:0123",
       "runtime image quarrow@sha256:0123 is a digest reference; a tagged image reference is "
       "required"},
      {"quarrow:1.0@sha256:0123",
       "runtime image quarrow:1.0@sha256:0123 is a digest reference; a tagged image reference is "
       "required"},
      {"quarrow:", "runtime image quarrow: has no tag"},
      {"quarrow:..", "runtime image quarrow:.. has an invalid tag \"..\""},
      {"..", "runtime image .. has an invalid tag \"..\""},
      {".", "runtime image . has an invalid tag \".\""},
      {"quarrow:-rm", "runtime image quarrow:-rm has an invalid tag \"-rm\""},
      {"quarrow:a%2F..", "runtime image quarrow:a%2F.. has an invalid tag \"a%2F..\""},
  };
  for (const Case& c : cases) {
    auto dir = MakeCache()->GetBinaryDir(core::Context::Background(), c.ref);
    ASSERT_FALSE(dir) << c.ref;
    EXPECT_EQ(dir.error().Message(), c.error);
  }
  // Refusal comes before any side effect: no request was sent and not even the cache root was
  // made.
  EXPECT_EQ(releases_.Total(), 0);
  EXPECT_FALSE(fs::exists(Root()));
}

TEST_F(CacheTest, FailedFetchLeavesNoExecutable) {
  // Signed with a different key from the one the cache checks against. Download and signature are
  // both served normally, so the verification alone can fail.
  releases_.PutSigned(ToolPath("2.0.0"), "tampered", testsupport::SharedTestKey(1));
  struct Case {
    std::string tag;
    std::string error;
  } cases[] = {
      {"9.9.9", "failed to download " + releases_.Url() + ToolPath("9.9.9") + ": HTTP 404"},
      {"2.0.0", "signature verification failed: rsa: verification error"},
  };
  for (const Case& c : cases) {
    auto dir = MakeCache()->GetBinaryDir(core::Context::Background(), "quarrow:" + c.tag);
    ASSERT_FALSE(dir) << c.tag;
    EXPECT_EQ(dir.error().Message(), c.error);
    // Holds only if the entry directory exists and has nothing in it, so a temporary file left
    // behind by the failed fetch would be caught too.
    EXPECT_TRUE(fs::is_empty(Root() / c.tag)) << c.tag;
  }
}

TEST_F(CacheTest, LocalBuildFillsDevEntriesWithoutFetching) {
  testsupport::TempDir tree;
  tree.Write("build/linux/amd64/quarrow-cli", "local build 1");
  // The variable names the top of the build tree, not the executable; LocalBinaryPath adds
  // "/build/linux/amd64/quarrow-cli".
  setenv(std::string(kRuntimeLocalPathVar).c_str(), tree.str().c_str(), 1);
  EXPECT_EQ(LocalBinaryPath(), tree.str() + "/build/linux/amd64/quarrow-cli");
  // A downloaded entry with the same tag is already there. It must be neither used nor overwritten
  // while the local build is in force.
  base_.Write(".runtime-cache/1.4.2/quarrow-cli", "downloaded");

  testsupport::LogCapture logs;
  auto dir = MakeCache()->GetBinaryDir(core::Context::Background(), "quarrow:1.4.2");
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, (Root() / "dev-1.4.2").string());
  EXPECT_EQ(base_.Read(".runtime-cache/dev-1.4.2/quarrow-cli"), "local build 1");
  EXPECT_EQ(testsupport::FileMode(Root() / "dev-1.4.2/quarrow-cli") & 0111, 0111u);
  EXPECT_EQ(logs.Count("Using local runtime binary from " + LocalBinaryPath() +
                       " (signature verification skipped)"),
            1);

  // The next job reuses the copy; the downloaded entry is never touched.
  tree.Write("build/linux/amd64/quarrow-cli", "local build 2");
  // Under a fixed tag a rebuilt tool is not picked up: the entry still holds build 1 although the
  // tree now has build 2. The tag "latest" is copied anew on each lookup, which the next test
  // relies on.
  auto again = MakeCache()->GetBinaryDir(core::Context::Background(), "quarrow:1.4.2");
  ASSERT_TRUE(again);
  EXPECT_EQ(base_.Read(".runtime-cache/dev-1.4.2/quarrow-cli"), "local build 1");
  EXPECT_EQ(base_.Read(".runtime-cache/1.4.2/quarrow-cli"), "downloaded");
  EXPECT_EQ(releases_.Total(), 0);

  // A local tree without the executable makes the lookup fail. Only the start of the message is
  // compared, as the rest depends on the path and the system's error text.
  setenv(std::string(kRuntimeLocalPathVar).c_str(), (tree.str() + "/missing").c_str(), 1);
  auto missing = MakeCache()->GetBinaryDir(core::Context::Background(), "quarrow:3.0");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("failed to open local runtime binary: open "));
  EXPECT_FALSE(fs::exists(Root() / "dev-3.0/quarrow-cli"));
  unsetenv(std::string(kRuntimeLocalPathVar).c_str());
}

// A running job's copy is never written into, and a copy that breaks off
// leaves the previous executable whole.
TEST_F(CacheTest, LocalBuildReplacesTheEntryWhole) {
  testsupport::TempDir tree;
  const fs::path local = tree.path() / "build/linux/amd64/quarrow-cli";
  fs::create_directories(local.parent_path());
  // A real program is needed, because for a running script /proc/<pid>/exe would name the
  // interpreter instead of the cached file.
  fs::copy_file("/bin/sleep", local);
  setenv(std::string(kRuntimeLocalPathVar).c_str(), tree.str().c_str(), 1);
  const fs::path entry = Root() / "dev-latest/quarrow-cli";
  const std::string sleep_bytes = Contents("/bin/sleep");

  ASSERT_TRUE(MakeCache()->GetBinaryDir(core::Context::Background(), "quarrow:latest"));
  // A job runs the copy.
  const pid_t running = ::fork();
  // After fork the child does nothing but exec, or leave through _exit, so it never runs the test
  // framework's exit handlers. The 600 seconds keep it alive well past the checks below.
  if (running == 0) {
    ::execl(entry.c_str(), entry.c_str(), "600", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(running, 0);
  // Until exec has taken effect the link still names the test program. Refilling before that would
  // not exercise replacing an executable in use.
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(running) + "/exe", ec).filename() ==
           "quarrow-cli";
  }));
  // Linux refuses to open a running executable for writing, so a copy made in place would fail
  // here. Renaming a new file over the name works, and the process keeps the old file.
  auto refilled = MakeCache()->GetBinaryDir(core::Context::Background(), "quarrow:latest");
  EXPECT_TRUE(refilled) << refilled.error().Message();
  // Signal 0 delivers nothing; it only asks whether the process can be signalled.
  EXPECT_EQ(::kill(running, 0), 0) << "the running copy was disturbed";

  // The next copy breaks off after it began (the source cannot be read).
  fs::remove(local);
  // A directory can be opened for reading but not read, so the failure comes at the first read and
  // not at the open.
  fs::create_directory(local);
  auto broken = MakeCache()->GetBinaryDir(core::Context::Background(), "quarrow:latest");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), StartsWith("failed to copy local binary: read "));
  EXPECT_EQ(Contents(entry), sleep_bytes);
  EXPECT_EQ(testsupport::FileMode(entry) & 0111, 0111u);
  // Only the executable is left in the entry: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()),
            1);
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  unsetenv(std::string(kRuntimeLocalPathVar).c_str());
}

// In a working directory that others can write to, what another user puts
// in the cache (or in its place) before a job looks is never executed.
TEST_F(CacheTest, WhatTheRunnerDidNotMakeIsMovedAsideAndFetchedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  constexpr uid_t kOther = 4242;
  const std::string body = "#!/bin/sh\necho the verified tool\n";
  const std::string planted = "#!/bin/sh\necho planted\n";
  Publish("1.4.2", body);
  struct Case {
    std::string name;
    std::string moved;  // what was moved aside, below the working directory
    // Called with the cache root absent and `elsewhere` empty; it builds everything the case
    // needs.
    std::function<void(const fs::path& root, const fs::path& elsewhere)> plant;
  };
  // Changes a link itself rather than its target. The assertion returns from this lambda only, not
  // from the test.
  auto chown = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0) << p; };
  // Sets the mode explicitly, so the umask cannot alter it and each case differs from an
  // acceptable executable only in the one property it plants.
  auto write = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms(0755));
  };
  // The cases go from the outside in: cache root, entry, executable. Each spoils a single level,
  // so the check of that level has to catch it.
  const Case cases[] = {
      {"cache root linked into another user's directory", ".runtime-cache",
       [&](const fs::path& root, const fs::path& elsewhere) {
         write(elsewhere / "1.4.2/quarrow-cli", planted);
         fs::create_directory_symlink(elsewhere, root);
       }},
      {"cache root of another user", ".runtime-cache",
       [&](const fs::path& root, const fs::path&) {
         write(root / "1.4.2/quarrow-cli", planted);
         // Only the directory changes hands. The executable inside still belongs to the runner, so
         // looking at the file alone would accept it.
         chown(root);
       }},
      {"cache root that others may write to", ".runtime-cache",
       [&](const fs::path& root, const fs::path&) {
         write(root / "1.4.2/quarrow-cli", planted);
         fs::permissions(root, fs::perms(0777));
       }},
      {"entry linked elsewhere", ".runtime-cache/1.4.2",
       [&](const fs::path& root, const fs::path& elsewhere) {
         write(elsewhere / "quarrow-cli", planted);
         fs::create_directories(root);
         fs::create_directory_symlink(elsewhere, root / "1.4.2");
       }},
      {"entry of another user", ".runtime-cache/1.4.2",
       [&](const fs::path& root, const fs::path&) {
         write(root / "1.4.2/quarrow-cli", planted);
         chown(root / "1.4.2");
       }},
      {"executable linked elsewhere", ".runtime-cache/1.4.2/quarrow-cli",
       [&](const fs::path& root, const fs::path& elsewhere) {
         write(elsewhere / "tool", planted);
         fs::create_directories(root / "1.4.2");
         fs::create_symlink(elsewhere / "tool", root / "1.4.2/quarrow-cli");
       }},
      {"executable of another user", ".runtime-cache/1.4.2/quarrow-cli",
       [&](const fs::path& root, const fs::path&) {
         write(root / "1.4.2/quarrow-cli", planted);
         chown(root / "1.4.2/quarrow-cli");
       }},
      {"executable that others may write to", ".runtime-cache/1.4.2/quarrow-cli",
       [&](const fs::path& root, const fs::path&) {
         write(root / "1.4.2/quarrow-cli", planted);
         fs::permissions(root / "1.4.2/quarrow-cli", fs::perms(0777));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Root());
    // Also removes what earlier cases left moved aside next to the cache root, which would
    // otherwise be counted again below.
    for (const auto& e : fs::directory_iterator(base_.path())) fs::remove_all(e.path());
    testsupport::TempDir elsewhere;
    c.plant(Root(), elsewhere.path());
    // The server lives through all cases, so its count keeps growing and only the difference tells
    // whether this case fetched.
    const int fetched = releases_.Count(ToolPath("1.4.2"));
    testsupport::LogCapture logs;

    auto dir = MakeCache()->GetBinaryDir(core::Context::Background(), "quarrow:1.4.2");
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(*dir, (Root() / "1.4.2").string());
    EXPECT_EQ(base_.Read(".runtime-cache/1.4.2/quarrow-cli"), body);
    EXPECT_EQ(releases_.Count(ToolPath("1.4.2")), fetched + 1);
    const std::string moved = (base_.path() / c.moved).string();
    // That one alone is moved aside, and what was planted is kept where it
    // was moved, untouched.
    std::vector<std::string> aside;
    // The walk does not descend through links to directories. When the whole root was moved aside,
    // the planted entry inside it keeps its plain name, so there is still one match.
    for (const auto& e : fs::recursive_directory_iterator(base_.path())) {
      if (e.path().filename().string().find(".moved-") != std::string::npos) {
        aside.push_back(e.path().string());
      }
    }
    ASSERT_EQ(aside.size(), 1u) << testing::PrintToString(aside);
    // The part before ".moved-" shows which level was moved, such as ".runtime-cache/1.4.2" for a
    // bad entry. Moving a higher level than needed would fail here.
    EXPECT_TRUE(aside[0].starts_with(moved + ".moved-")) << aside[0];
    // Only the cases that link out of the cache put files here; for the others the loop has
    // nothing to check.
    for (const auto& e : fs::recursive_directory_iterator(elsewhere.path())) {
      if (e.is_regular_file()) {
        EXPECT_EQ(Contents(e.path()), planted) << e.path();
      }
    }
  }
}

// The limit is 7 days, so entries of 8 days go and one of 6 days stays, with "dev-" entries
// treated alike. Whatever is not a real directory holding the executable stays, however old it is.
TEST_F(CacheTest, CleanupRemovesOnlyStaleEntries) {
  testsupport::TempDir outside;
  outside.Write("victim/quarrow-cli", "not ours");
  // The link's target looks like a stale entry, 30 days old, so a clean-up that followed the link
  // would delete it.
  Age(outside.path() / "victim/quarrow-cli", std::chrono::hours(24 * 30));
  for (const char* entry : {"old", "recent", "dev-old"}) {
    base_.Write(std::string(".runtime-cache/") + entry + "/quarrow-cli", "x");
  }
  // An entry without the executable has no age to judge by; the old file beside it does not count.
  base_.Write(".runtime-cache/empty/other-file", "x");
  base_.Write(".runtime-cache/stray-file", "x");
  fs::create_directory_symlink(outside.path() / "victim", Root() / "link");
  Age(Root() / "old/quarrow-cli", std::chrono::hours(24 * 8));
  Age(Root() / "dev-old/quarrow-cli", std::chrono::hours(24 * 8));
  Age(Root() / "recent/quarrow-cli", std::chrono::hours(24 * 6));
  Age(Root() / "empty/other-file", std::chrono::hours(24 * 30));
  Age(Root() / "stray-file", std::chrono::hours(24 * 30));

  testsupport::LogCapture logs;
  ASSERT_TRUE(MakeCache()->Cleanup());
  EXPECT_FALSE(fs::exists(Root() / "old"));
  EXPECT_FALSE(fs::exists(Root() / "dev-old"));
  EXPECT_TRUE(fs::exists(Root() / "recent/quarrow-cli"));
  EXPECT_TRUE(fs::exists(Root() / "empty/other-file"));
  EXPECT_TRUE(fs::exists(Root() / "stray-file"));
  EXPECT_TRUE(fs::is_symlink(Root() / "link"));
  EXPECT_TRUE(fs::exists(outside.path() / "victim/quarrow-cli"));
  EXPECT_EQ(logs.Count("Removing stale runtime cache: old"), 1);
  EXPECT_EQ(logs.Count("Removing stale runtime cache: dev-old"), 1);
}

// A working directory where no tool was ever cached is normal, so the clean-up reports success and
// logs nothing.
TEST_F(CacheTest, CleanupWithoutCacheRootIsQuiet) {
  testsupport::LogCapture logs;
  EXPECT_TRUE(MakeCache()->Cleanup());
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(CacheTest, LookupStartsOneBackgroundCleanupPerInstance) {
  base_.Write(".runtime-cache/stale/quarrow-cli", "x");
  Age(Root() / "stale/quarrow-cli", std::chrono::hours(24 * 8));
  base_.Write(".runtime-cache/1.0/quarrow-cli", "x");

  // `entered` tells the test that the background thread has reached the hook; `release` then holds
  // it there, so the clean-up is certain to be running during the checks.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto cache = MakeCache();
  // Must be set before the lookup, because the lookup itself starts the clean-up. The hook refers
  // to the promises above, which are declared before the cache and so outlive it.
  cache->SetCleanupStartHookForTest([&] {
    entered.set_value();
    released.wait();
  });
  auto dir = cache->GetBinaryDir(core::Context::Background(), "quarrow:1.0");
  ASSERT_TRUE(dir) << dir.error().Message();
  entered.get_future().wait();
  EXPECT_FALSE(cache->CleanupAsync()) << "a second clean-up of one instance started";
  // Another job's cache runs its own.
  auto other = MakeCache();
  EXPECT_TRUE(other->CleanupAsync());
  // Waits for the second cache's clean-up. The first is still held in its hook, so the stale entry
  // can only have been removed by this one.
  other.reset();
  EXPECT_FALSE(fs::exists(Root() / "stale"));
  // Has to come before the reset below: the destructor waits for the background thread, which is
  // itself waiting for this value.
  release.set_value();
  cache.reset();  // joins the background clean-up
  EXPECT_TRUE(fs::exists(Root() / "1.0/quarrow-cli"));
}

// At the system's thread limit the lookup still hands out its entry; the
// clean-up that could not start is logged and runs on a later lookup.
TEST_F(CacheTest, ACleanupThatCannotStartIsLoggedAndTheLookupGoesOn) {
  base_.Write(".runtime-cache/stale/quarrow-cli", "x");
  Age(Root() / "stale/quarrow-cli", std::chrono::hours(24 * 8));
  base_.Write(".runtime-cache/1.0/quarrow-cli", "x");
  testsupport::LogCapture logs;
  auto cache = MakeCache();
  {
    // Thread starts fail only inside this block, so the CleanupAsync call further down can start
    // one again.
    core::FailThreadStartsForTest no_threads;
    auto dir = cache->GetBinaryDir(core::Context::Background(), "quarrow:1.0");
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(*dir, (Root() / "1.0").string());
  }
  EXPECT_EQ(logs.Count("Runtime cache cleanup failed: failed to start thread: Resource "
                       "temporarily unavailable"),
            1)
      << logs.Text();
  // The stale entry is still there, so the lookup did not fall back to cleaning up on its own
  // thread.
  EXPECT_TRUE(fs::exists(Root() / "stale"));
  // True shows that the failed start did not leave the instance marked as already cleaning up,
  // which would block every later attempt.
  EXPECT_TRUE(cache->CleanupAsync());
  cache.reset();  // joins the background clean-up
  EXPECT_FALSE(fs::exists(Root() / "stale"));
}

}  // namespace
}  // namespace runner::native
