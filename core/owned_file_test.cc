#include "core/owned_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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
      {"directory", [&] { fs::create_directory(path); }, "refusing " + path + ": not a regular file"},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "refusing " + path + ": not a regular file"},
      {"second hard link", [&] { fs::create_hard_link(target, path); },
       "refusing " + path + ": it has 2 hard links"},
      {"another user's file",
       [&] {
         dir.Write("file", "theirs");
         ASSERT_EQ(::chown(path.c_str(), kOtherUid, kOtherUid), 0);
       },
       "refusing " + path + ": owned by uid 4242, not by uid " + std::to_string(::geteuid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    c.plant();
    for (int flags : {O_RDONLY, O_RDWR | O_CREAT}) {
      auto fd = OpenOwnedFile(path, flags, 0600);
      if (c.error.empty()) {
        ASSERT_TRUE(fd) << fd.error().Message();
        ::close(*fd);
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
  EXPECT_EQ(missing.error().Message(), "open " + dir.str() + "/none: no such file or directory");

  auto created = OpenOwnedFile(dir.str() + "/new", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(created) << created.error().Message();
  // Blocking again: a later read waits for data as usual.
  EXPECT_EQ(::fcntl(*created, F_GETFL) & O_NONBLOCK, 0);
  ::close(*created);
  dir.Write("new", "content");
  EXPECT_EQ(ReadOwnedFile(dir.str() + "/new").value(), "content");
}

}  // namespace
}  // namespace core
