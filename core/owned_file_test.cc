/*
 * Plants one kind of object at a path for each case, opens that path through the functions under
 * test, and compares the refusal text or what was moved aside. A second temporary directory stands
 * behind the planted links, so that a write through a link would show there. The two tests that
 * give files or directories to another user are skipped unless they run as root.
 */
#include "core/owned_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/osfile.h"
#include "testsupport/temp_dir.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// Another user's uid: the tests run as root, which may give files away.
constexpr uid_t kOtherUid = 4242;

TEST(OpenOwnedFile, RefusesWhatIsNotThisUsersOwnPlainFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  const fs::path target = elsewhere.Write("target", "secret");
  const std::string path = dir.str() + "/file";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string error;  // empty: opened
  } cases[] = {
      {"own regular file", [&] { dir.Write("file", "mine"); }, ""},
      {"symbolic link", [&] { fs::create_symlink(target, path); },
       "refusing " + path + ": it is a symbolic link"},
      {"dangling symbolic link", [&] { fs::create_symlink(elsewhere.path() / "none", path); },
       "refusing " + path + ": it is a symbolic link"},
      {"directory", [&] { fs::create_directory(path); },
       "refusing " + path + ": not a regular file"},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "refusing " + path + ": not a regular file"},
      {"second hard link", [&] { fs::create_hard_link(target, path); },
       "refusing " + path + ": it has 2 hard links"},
      {"another user's file",
       [&] {
         // Root can open this file whoever owns it, so the refusal has to come from the owner
         // check on the descriptor, not from a failed open.
         dir.Write("file", "theirs");
         ASSERT_EQ(::chown(path.c_str(), kOtherUid, kOtherUid), 0);
       },
       "refusing " + path + ": owned by uid 4242, not by uid " + std::to_string(::geteuid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away a planted symbolic link itself and not what it points to, so `target` is still
    // there for the hard link case.
    fs::remove_all(path);
    c.plant();
    // The two sets of flags can reach the same message by different ways: a directory opens with
    // O_RDONLY and then fails the regular-file check, while O_RDWR | O_CREAT already fails in
    // openat with EISDIR. O_CREAT also gives the dangling link its point, since following it would
    // create "none".
    for (int flags : {O_RDONLY, O_RDWR | O_CREAT}) {
      auto fd = OpenOwnedFile(path, flags, 0600);
      if (c.error.empty()) {
        ASSERT_TRUE(fd) << fd.error().Message();
      } else {
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error().Message(), c.error);
      }
    }
  }
  EXPECT_EQ(elsewhere.Read("target"), "secret");
  EXPECT_FALSE(fs::exists(elsewhere.path() / "none"));
}

TEST(OpenOwnedFile, MissingFileIsFileNotFoundAndCreatingOneIsFine) {
  testsupport::TempDir dir;
  auto missing = ReadOwnedFile(dir.str() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsFileNotFound(missing.error()));
  // A missing file is reported as a plain open error, without the "refusing" prefix of a file that
  // was found and turned down.
  EXPECT_EQ(missing.error().Message(), "open " + dir.str() + "/none: no such file or directory");

  auto created = OpenOwnedFile(dir.str() + "/new", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(created) << created.error().Message();
  // Blocking again: a later read waits for data as usual.
  EXPECT_EQ(::fcntl(created->get(), F_GETFL) & O_NONBLOCK, 0);
  dir.Write("new", "content");
  EXPECT_EQ(ReadOwnedFile(dir.str() + "/new").value(), "content");
}

TEST(OpenOwnedDirectoryAt, UsesOnlyItsOwnDirectoryAndMovesAnythingElseAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  struct Case {
    std::string name;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> plant;
    std::string why;  // empty: used or made without moving anything
  } cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}, ""},
      {"own directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, ""},
      {"symbolic link to a directory",
       [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, at);
       },
       "it is a symbolic link"},
      {"file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "x"; },
       "not a directory"},
      {"another user's directory",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         ASSERT_EQ(::chown(at.c_str(), kOtherUid, kOtherUid), 0);
       },
       "owned by uid 4242, not by uid 0"},
      {"own directory others may write to",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         fs::permissions(at, fs::perms(0777));
       },
       "writable by its group or by others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::TempDir elsewhere;
    const fs::path at = dir.path() / "logs";
    // This runs before the mask is set below, so a planted directory gets its mode from the mask
    // the process already had. The 0755 expected for "own directory" is 0777 less a mask of 022.
    c.plant(at, elsewhere.path());
    // mkdirat cuts its mode by the mask. 022 takes nothing from 0750, so the mode of a new
    // directory can be compared exactly. The old mask is put back before an assertion can leave
    // the test.
    mode_t old_mask = ::umask(022);
    auto opened = OpenOwnedDirectoryAt(AT_FDCWD, at.string(), 0750, at.string());
    ::umask(old_mask);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->why, c.why);
    // The descriptor is the directory now at the name: this user's, and
    // 0750 when it is new.
    struct stat by_fd {
    }, by_name{};
    ASSERT_EQ(::fstat(opened->fd.get(), &by_fd), 0);
    ASSERT_EQ(::lstat(at.c_str(), &by_name), 0);
    EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
    EXPECT_TRUE(S_ISDIR(by_name.st_mode));
    EXPECT_EQ(by_name.st_uid, ::geteuid());
    EXPECT_EQ(by_name.st_mode & 0777, c.name == "own directory" ? 0755u : 0750u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    if (c.why.empty()) {
      EXPECT_EQ(opened->moved_aside_to, "");
      EXPECT_EQ(names.size(), 1u);
      continue;
    }
    // What stood there is kept as it was, under the name given.
    ASSERT_EQ(names.size(), 2u);
    // `shown` was the full path here, so the reported name can be used as a path in the checks
    // that follow.
    EXPECT_TRUE(opened->moved_aside_to.starts_with(at.string() + ".moved-"))
        << opened->moved_aside_to;
    // symlink_status looks at the entry itself, so a moved link is found without being followed.
    EXPECT_TRUE(fs::exists(fs::symlink_status(opened->moved_aside_to)));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  }
}

}  // namespace
}  // namespace core
