#include "core/osfile.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/durable_file.h"
#include "core/owned_file.h"
#include "core/text.h"
#include "testsupport/file_mode.h"
#include "testsupport/temp_dir.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// A path that a text from outside made: cut at its NUL, the system would
// see the directory itself.
TEST(PathText, EveryHelperRefusesAPathWithANulByte) {
  testsupport::TempDir dir;
  dir.Write("keep", "the runner's own file");
  const std::string bad = dir.str() + "/" + std::string("job\0", 4);
  const std::string below = bad + "/sub";
  struct Case {
    std::string name;
    std::string refused;  // the path the error names
    std::function<Status()> call;
  } cases[] = {
      {"CreateDirectories", below, [&] { return CreateDirectories(below, 0750); }},
      {"CreateDirectoriesLeafFirst", bad, [&] { return CreateDirectoriesLeafFirst(bad, 0750); }},
      {"Rename", bad, [&] { return Rename(dir.str() + "/keep", bad); }},
      {"ReadFile", bad,
       [&]() -> Status {
         if (auto r = ReadFile(bad); !r) return Fail(r.error());
         return Ok();
       }},
      {"OpenOwnedFile", bad,
       [&]() -> Status {
         auto fd = OpenOwnedFile(bad, O_RDONLY);
         if (!fd) return Fail(fd.error());
         return Ok();
       }},
      {"WriteFileReplacing", bad, [&] { return WriteFileReplacing(bad, "x", 0600); }},
      {"RenameDurably", bad, [&] { return RenameDurably(dir.str() + "/keep", bad); }},
      {"RemoveTreeBelow", bad, [&] { return RemoveTreeBelow(dir.str(), bad); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.call();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "invalid path " + Quote(c.refused) + ": it holds a NUL byte");
  }
  EXPECT_EQ(dir.Read("keep"), "the runner's own file");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

std::string FillBase(std::string text, const std::string& base) {
  const std::string mark = "{{base}}";
  for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), base);
  return text;
}

TEST(RemoveTreeBelow, RemovesOnlyWhatLiesStrictlyBelowTheBaseAndFollowsNoLink) {
  struct Case {
    std::string name;
    std::string path;   // {{base}}: the base directory
    std::string error;  // empty: removed (or nothing to remove)
  } cases[] = {
      {"job directory with its tree", "{{base}}/job", ""},
      {"missing", "{{base}}/gone", ""},
      {"link in the job's place", "{{base}}/link-job", ""},
      {"the base itself", "{{base}}", "refusing to remove {{base}}: not below {{base}}"},
      {"the base with a trailing slash", "{{base}}/",
       "refusing to remove {{base}}/: not below {{base}}"},
      {"climbing back to the base", "{{base}}/job/..",
       "refusing to remove {{base}}/job/..: not below {{base}}"},
      {"above the base", "{{base}}/../outside",
       "refusing to remove {{base}}/../outside: not below {{base}}"},
      {"through a linked directory that leads out", "{{base}}/out-link/victim",
       "refusing to remove {{base}}/out-link/victim: not below {{base}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root;
    const fs::path base = root.path() / "base";
    const fs::path outside = root.path() / "outside";
    fs::create_directories(base / "job" / "a" / "b");
    fs::create_directories(outside / "victim");
    root.Write("outside/victim/file", "not the job's");
    root.Write("base/job/a/b/file", "job output");
    root.Write("base/config.yaml", "server: x");
    fs::create_symlink(outside, base / "job" / "a" / "link-out");
    fs::create_symlink(outside / "victim" / "file", base / "job" / "file-link");
    fs::create_symlink(outside, base / "link-job");
    fs::create_symlink(outside, base / "out-link");
    const std::string path = FillBase(c.path, base.string());
    Status s = RemoveTreeBelow(base.string(), path);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), FillBase(c.error, base.string()));
      EXPECT_TRUE(fs::exists(base / "job" / "a" / "b" / "file"));
    }
    EXPECT_EQ(root.Read("outside/victim/file"), "not the job's");
    EXPECT_EQ(root.Read("base/config.yaml"), "server: x");
  }
}

// Runs `body` in a child process, so that what it changes of the process
// (its user, its limit of open files, its mount table) stays there, and
// returns the text it hands back; "child: ..." when it did not end of
// itself (a crash).
std::string InChild(const std::function<std::string()>& body) {
  auto pipe = MakePipe();
  if (!pipe) return "child: " + pipe.error().Message();
  const pid_t pid = ::fork();
  if (pid < 0) return "child: fork failed";
  if (pid == 0) {
    (void)pipe->read.Close();
    const std::string text = body();
    (void)WriteFully(pipe->write.get(), text);
    ::_exit(0);
  }
  (void)pipe->write.Close();
  auto text = ReadAll(pipe->read.get(), "pipe");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child: ended with wait status " + std::to_string(status);
  }
  return text ? *text : "child: " + text.error().Message();
}

// What a removal returned, as a child hands it back.
std::string Outcome(const Status& s) { return s ? "removed" : s.error().Message(); }

constexpr uid_t kNobody = 65534;

// The shapes of tree a job may leave in its directory, each removed in a
// child process: its files outside stay whole, the directory goes.
TEST(RemoveTreeBelow, RemovesWhateverTreeAJobLeavesAndNothingOutsideIt) {
  struct Case {
    std::string name;
    bool ordinary_user;  // builds and removes the tree as one (nobody, when root)
    rlim_t open_files;   // the child's limit; 0: as it is
    // In memory where the child may mount (a tmpfs on the base directory):
    // a disk that others keep busy takes minutes for a deep tree.
    bool in_memory;
    // Builds the tree at `job`; a text on failure.
    std::function<std::string(const fs::path& job, const fs::path& outside)> build;
  };
  const Case cases[] = {
      {"100,000 levels under a limit of 64 open files", false, 64, true,
       [](const fs::path& job, const fs::path&) -> std::string {
         if (::mkdir(job.c_str(), 0750) != 0) return "mkdir failed";
         UniqueFd at(::open(job.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         for (int level = 0; level < 100000; ++level) {
           if (::mkdirat(at.get(), "d", 0750) != 0) return "mkdirat failed";
           at = UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
           if (!at.ok()) return "openat failed";
         }
         UniqueFd file(::openat(at.get(), "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         return file.ok() ? "" : "create failed";
       }},
      {"a module cache without write bits and a directory of mode 000, as an ordinary user", true,
       0, false,
       [](const fs::path& job, const fs::path&) -> std::string {
         const std::string script =
             "mkdir -p " + job.string() + "/gomod/cache/mod/example.com/m@v1.0.0/sub && cd " +
             job.string() +
             " && echo x > gomod/cache/mod/example.com/m@v1.0.0/a.go && mkdir -p locked/in && "
             "echo y > locked/in/f && chmod -R a-w gomod && chmod 000 locked/in locked && "
             "chmod a-w .";
         return std::system(script.c_str()) == 0 ? "" : "the script failed";
       }},
      {"a link to outside at every depth", false, 0, false,
       [](const fs::path& job, const fs::path& outside) -> std::string {
         fs::path at = job;
         for (int level = 0; level < 20; ++level) {
           fs::create_directories(at);
           fs::create_directory_symlink(outside, at / "out");
           fs::create_symlink(outside / "file", at / "file-link");
           fs::create_directory_symlink("..", at / "up");
           at /= "d";
         }
         return "";
       }},
      {"a FIFO and a socket", false, 0, false,
       [](const fs::path& job, const fs::path&) -> std::string {
         fs::create_directories(job / "sub");
         if (::mkfifo((job / "sub/fifo").c_str(), 0600) != 0) return "mkfifo failed";
         UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         const std::string path = (job / "sock").string();
         if (path.size() >= sizeof addr.sun_path) return "socket path too long";
         path.copy(addr.sun_path, path.size());
         if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
           return "bind failed";
         }
         return "";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root;
    const fs::path base = root.path() / "base";
    const fs::path outside = root.path() / "outside";
    const fs::path job = base / "job";
    fs::create_directories(base);
    fs::create_directories(outside / "keep");
    root.Write("outside/file", "not the job's");
    root.Write("outside/keep/file", "not the job's either");
    const bool as_nobody = c.ordinary_user && ::geteuid() == 0;
    if (as_nobody) {
      fs::permissions(root.path(), fs::perms(0755));
      ASSERT_EQ(::chown(base.c_str(), kNobody, kNobody), 0);
    }
    const std::string outcome = InChild([&]() -> std::string {
      if (c.in_memory && ::unshare(CLONE_NEWNS) == 0 &&
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        (void)::mount("tmpfs", base.c_str(), "tmpfs", 0, nullptr);
      }
      if (as_nobody &&
          (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        return "cannot become nobody";
      }
      if (std::string failed = c.build(job, outside); !failed.empty()) return "build: " + failed;
      if (c.open_files != 0) {
        const rlimit limit{.rlim_cur = c.open_files, .rlim_max = c.open_files};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
      }
      return Outcome(RemoveTreeBelow(base.string(), job.string()));
    });
    EXPECT_EQ(outcome, "removed");
    EXPECT_FALSE(fs::exists(fs::symlink_status(job)));
    EXPECT_TRUE(fs::is_directory(base));
    EXPECT_EQ(root.Read("outside/file"), "not the job's");
    EXPECT_EQ(root.Read("outside/keep/file"), "not the job's either");
    if (fs::exists(fs::symlink_status(job))) (void)RemoveTreeBelow(base.string(), job.string());
  }
}

// A step run as root may leave mounts in its directory (a chroot's /srv or
// /dev, a host cache). Each case runs in a mount namespace of its own, which
// goes with its child process.
TEST(RemoveTreeBelow, DetachesTheMountsInTheTreeAndNeverRemovesThroughOne) {
  const std::string probe =
      InChild([] { return ::unshare(CLONE_NEWNS) == 0 ? std::string() : ErrnoText(errno); });
  if (!probe.empty()) GTEST_SKIP() << "no mount namespace of its own here: " << probe;
  enum class Removal { kBelowBase, kAtEntry };
  struct Case {
    std::string name;
    // Mounts made below the job directory: source (outside: the outside
    // directory; "tmpfs": a new one) and target relative to the job
    // directory, in order.
    std::vector<std::pair<std::string, std::string>> mounts;
    Removal removal;
    std::string outcome;  // {{base}}: the job directory
    // What is still there afterwards, below the job directory; nothing: the
    // job directory is gone.
    std::vector<std::string> stays;
  };
  const Case cases[] = {
      {"a bind mount of a directory outside, as a chroot's",
       {{"outside", "chroot/srv"}},
       Removal::kBelowBase,
       "removed",
       {}},
      {"stacked, nested and file mounts",
       {{"outside", "m"},
        {"outside", "m"},
        {"tmpfs", "deep/er/t"},
        {"tmpfs", "deep"},
        {"outside/file", "f"}},
       Removal::kBelowBase,
       "removed",
       {}},
      {"a mount the removal does not detach",
       {{"outside", "chroot/srv"}},
       Removal::kAtEntry,
       "refusing to remove {{base}}/chroot/srv: another file system is mounted there",
       {"chroot/srv"}},
      {"a mount on the job directory itself",
       {{"tmpfs", ""}},
       Removal::kAtEntry,
       "refusing to remove {{base}}: another file system is mounted there",
       {"chroot", "other.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root;
    const fs::path base = root.path() / "base";
    const fs::path job = base / "job";
    fs::create_directories(job / "chroot");
    root.Write("base/job/other.txt", "the job's");
    root.Write("outside/file", "not the job's");
    root.Write("outside/keep/file", "not the job's either");
    for (const auto& [source, target] : c.mounts) {
      if (source == "outside/file") {
        root.Write("base/job/" + target, "");
      } else {
        fs::create_directories(job / target);
      }
    }
    const std::string outcome = InChild([&]() -> std::string {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "no mount namespace";
      }
      for (const auto& [source, target] : c.mounts) {
        const fs::path at = job / target;
        const int made = source == "tmpfs" ? ::mount("tmpfs", at.c_str(), "tmpfs", 0, nullptr)
                                           : ::mount((root.path() / source).c_str(), at.c_str(),
                                                     nullptr, MS_BIND, nullptr);
        if (made != 0) return "mount " + at.string() + ": " + ErrnoText(errno);
        if (source == "tmpfs") std::ofstream(at / "in-tmpfs") << "the mount's";
      }
      if (c.removal == Removal::kBelowBase) {
        return Outcome(RemoveTreeBelow(base.string(), job.string()));
      }
      UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      return Outcome(RemoveTreeAt(dir.get(), "job", job.string()));
    });
    EXPECT_EQ(outcome, FillBase(c.outcome, job.string()));
    EXPECT_EQ(root.Read("outside/file"), "not the job's");
    EXPECT_EQ(root.Read("outside/keep/file"), "not the job's either");
    // With the child's mount namespace its mounts have gone: what stays is
    // what the removal did not reach.
    std::vector<std::string> left;
    if (fs::exists(job)) {
      for (const auto& e : fs::recursive_directory_iterator(job)) {
        if (fs::is_regular_file(e.path()) || fs::is_empty(e.path())) {
          left.push_back(fs::relative(e.path(), job).string());
        }
      }
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.stays);
  }
}

TEST(CreateDirectories, CreatesMissingParentsWithTheModeLessTheMask) {
  testsupport::TempDir dir;
  mode_t old = ::umask(022);
  std::string deep = dir.str() + "/a/b/c/";
  ASSERT_TRUE(CreateDirectories(deep, 0750));
  ::umask(old);
  EXPECT_EQ(testsupport::FileMode(dir.str() + "/a"), 0750u);
  EXPECT_EQ(testsupport::FileMode(dir.str() + "/a/b/c"), 0750u);
  // Again: an existing directory is fine.
  EXPECT_TRUE(CreateDirectories(deep, 0700));
}

TEST(CreateDirectories, RefusesAFileInTheWay) {
  testsupport::TempDir dir;
  dir.Write("file", "x");
  auto at_file = CreateDirectories(dir.str() + "/file", 0750);
  ASSERT_FALSE(at_file);
  EXPECT_EQ(at_file.error().Message(), "mkdir " + dir.str() + "/file: not a directory");
  auto below_file = CreateDirectories(dir.str() + "/file/sub", 0750);
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().Message(), "mkdir " + dir.str() + "/file: not a directory");
}

// Trying the directory alone first changes nothing of what comes of the
// call: the same directories made, the same errors.
TEST(CreateDirectories, LeafFirstEndsAsTheWholeWayDoes) {
  struct Case {
    std::string name;
    std::function<void(const testsupport::TempDir&)> before;
    std::string path;
  } cases[] = {
      {"its parent there", [](const testsupport::TempDir&) {}, "dir"},
      {"its parents missing", [](const testsupport::TempDir&) {}, "a/b/dir"},
      {"there already",
       [](const testsupport::TempDir& d) { fs::create_directory(d.path() / "dir"); }, "dir"},
      {"a file in its place", [](const testsupport::TempDir& d) { d.Write("dir", "x"); }, "dir"},
      {"a file in its parent's place", [](const testsupport::TempDir& d) { d.Write("a", "x"); },
       "a/dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir whole;
    testsupport::TempDir leaf_first;
    c.before(whole);
    c.before(leaf_first);
    mode_t old = ::umask(022);
    Status want = CreateDirectories(whole.str() + "/" + c.path, 0750);
    Status got = CreateDirectoriesLeafFirst(leaf_first.str() + "/" + c.path, 0750);
    ::umask(old);
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want));
    if (!want) {
      // The same text, but for the directory the test made it in.
      std::string text = want.error().Message();
      text.replace(text.find(whole.str()), whole.str().size(), leaf_first.str());
      EXPECT_EQ(got.error().Message(), text);
      continue;
    }
    EXPECT_TRUE(fs::is_directory(leaf_first.path() / c.path));
    EXPECT_EQ(testsupport::FileMode(leaf_first.str() + "/" + c.path),
              testsupport::FileMode(whole.str() + "/" + c.path));
  }
}

TEST(ReadFile, ReadsAndNamesTheFailingStep) {
  testsupport::TempDir dir;
  std::string big(200 * 1024, 'x');
  dir.Write("big", big);
  auto content = ReadFile(dir.str() + "/big");
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, big);

  auto missing = ReadFile(dir.str() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.str() + "/missing: no such file or directory");
  EXPECT_TRUE(IsFileNotFound(missing.error()));
  EXPECT_TRUE(IsFileNotFound(Wrap(missing.error(), "context")));

  auto directory = ReadFile(dir.str());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "read " + dir.str() + ": is a directory");
  EXPECT_FALSE(IsFileNotFound(directory.error()));
}

// Up to the limit from where the descriptor stands: one byte past a limit
// is how a caller tells a text at its limit from a longer one.
TEST(ReadAtMost, StopsAtTheLimitOrTheEnd) {
  testsupport::TempDir dir;
  dir.Write("ten", "0123456789");
  UniqueFd fd(::open((dir.str() + "/ten").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.ok());
  for (const auto& [limit, want] :
       {std::pair<size_t, std::string_view>{4, "0123"}, {100, "456789"}, {100, ""}}) {
    auto got = ReadAtMost(fd.get(), "ten", limit);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, want);
  }

  UniqueFd directory(::open(dir.str().c_str(), O_RDONLY | O_CLOEXEC));
  auto refused = ReadAtMost(directory.get(), dir.str(), 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "read " + dir.str() + ": is a directory");
}

// A descriptor kept open is read whole from its start each time, however
// it was read before and whatever the file holds now (longer than one read
// takes, or shorter), its position where it was.
TEST(ReadAllFromStart, ReadsTheWholeFileAgainEachTime) {
  testsupport::TempDir dir;
  const std::string path = dir.Write("file", std::string(10000, 'a')).string();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.ok());
  ASSERT_EQ(::lseek(fd.get(), 3, SEEK_SET), 3);
  for (const std::string& content : {std::string(10000, 'a'), std::string("short")}) {
    if (content.size() < 10000) dir.Write("file", content);
    auto got = ReadAllFromStart(fd.get(), "file");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, content);
  }
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 3);
  UniqueFd directory(::open(dir.str().c_str(), O_RDONLY | O_CLOEXEC));
  auto refused = ReadAllFromStart(directory.get(), dir.str());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "read " + dir.str() + ": is a directory");
}

// Where the torn part cannot be cut off (here a pipe, which has no length),
// the next record starts on a line of its own.
TEST(RecordAppender, StartsTheNextRecordOnANewLineWhenItCannotCutBack) {
  auto pipe = MakePipe(O_NONBLOCK);
  ASSERT_TRUE(pipe) << pipe.error().Message();
  const int fds[2] = {pipe->read.get(), pipe->write.get()};
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  RecordAppender appender;
  const std::string big(static_cast<size_t>(capacity) + 100, 'x');
  auto full = appender.Append(fds[1], "pipe", big + "\n");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "write pipe: resource temporarily unavailable");

  std::string got(static_cast<size_t>(capacity) + 16, '\0');
  ASSERT_EQ(::read(fds[0], got.data(), got.size()), capacity);
  ASSERT_TRUE(appender.Append(fds[1], "pipe", "next\n"));
  ASSERT_TRUE(appender.Append(fds[1], "pipe", "last\n"));
  got.assign(64, '\0');
  const ssize_t n = ::read(fds[0], got.data(), got.size());
  ASSERT_GT(n, 0);
  EXPECT_EQ(got.substr(0, static_cast<size_t>(n)), "\nnext\nlast\n");
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// One owner at a time: a descriptor is closed exactly once, by whoever
// holds it last, and a number given up is left alone.
TEST(WriteFully, GoesOnAfterAShortWriteAndTellsHowFarAFailureGot) {
  auto pipe = MakePipe(O_NONBLOCK);
  ASSERT_TRUE(pipe) << pipe.error().Message();
  const int capacity = ::fcntl(pipe->write.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);

  // The first write fills the pipe; the next one is refused, and that
  // refusal is what the caller hears of.
  Written cut = WriteFully(pipe->write.get(), std::string(static_cast<size_t>(capacity) + 1, 'x'));
  EXPECT_EQ(cut.count, static_cast<size_t>(capacity));
  EXPECT_EQ(cut.error, EAGAIN);

  auto fresh = MakePipe();
  ASSERT_TRUE(fresh) << fresh.error().Message();
  Written whole = WriteFully(fresh->write.get(), "hello");
  EXPECT_EQ(whole.count, 5u);
  EXPECT_EQ(whole.error, 0);

  auto refused = WriteAll(fresh->read.get(), "the pipe", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "write the pipe: bad file descriptor");
}

// At an offset the file's position stays where it was: a slot written
// in place does not move the next sequential write.
TEST(WriteFully, AtAnOffsetLeavesThePositionAlone) {
  char name[] = "/tmp/write-at-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  ASSERT_EQ(WriteFully(fd, "abcdef").error, 0);
  Written at = WriteFullyAt(fd, 2, "XY");
  EXPECT_EQ(at.count, 2u);
  EXPECT_EQ(at.error, 0);
  ASSERT_EQ(WriteFully(fd, "gh").error, 0);
  char back[9] = {};
  ASSERT_EQ(::pread(fd, back, 8, 0), 8);
  EXPECT_EQ(std::string(back), "abXYefgh");
  ::close(fd);
}

TEST(UniqueFd, ClosesOnceByItsLastOwner) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe) << pipe.error().Message();
  const int read_end = pipe->read.get();
  const int write_end = pipe->write.get();
  for (int fd : {read_end, write_end}) {
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << fd;
  }
  EXPECT_EQ(::fcntl(read_end, F_GETFL) & O_NONBLOCK, 0);
  {
    UniqueFd moved = std::move(pipe->read);
    EXPECT_FALSE(pipe->read.ok());
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), read_end);
    EXPECT_TRUE(IsOpen(read_end));
  }
  EXPECT_FALSE(IsOpen(read_end)) << "the last owner closes it";

  const int given_up = pipe->write.release();
  EXPECT_FALSE(pipe->write.ok());
  EXPECT_TRUE(IsOpen(given_up));
  // Close names the file; an empty owner closes without error.
  UniqueFd twice(given_up);
  EXPECT_TRUE(twice.Close("the pipe"));
  EXPECT_FALSE(IsOpen(given_up));
  EXPECT_TRUE(twice.Close("the pipe"));
  UniqueFd stale(given_up);
  auto closed = stale.Close("the pipe");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "close the pipe: bad file descriptor");
  EXPECT_FALSE(stale.ok());
}

}  // namespace
}  // namespace core
