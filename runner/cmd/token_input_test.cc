/*
 * Runs ReadTokenLine on real descriptors: files for line endings, blanks and the length limit,
 * then a directory and a closed pipe for failed reads. The last test reads on from the same
 * descriptor to see what was left.
 */
#include "runner/cmd/token_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testsupport/temp_dir.h"

namespace runner::cmd {
namespace {

// Standard input as a file holding `text`, opened for reading.
int InputFrom(const testsupport::TempDir& dir, const std::string& text) {
  return ::open(dir.Write("input", text).c_str(), O_RDONLY | O_CLOEXEC);
}

TEST(ReadTokenLine, Table) {
  // After 65536 bytes a '\r' still passes the length check (65536 < 65537) and is stripped later,
  // while an 'x' is refused (65536 >= 65536).
  const std::string longest(kMaxTokenLine, 't');
  struct Case {
    std::string name, input, want, error;
  } cases[] = {
      {"blanks around and a CRLF end", "  tok.en\t \r\nsecond line\n", "tok.en", ""},
      {"no line break at the end", "tok", "tok", ""},
      {"empty input", "", "", ""},
      {"first line blank, later lines ignored", " \nreal\n", "", ""},
      {"longest line accepted", longest + "\r\n", longest, ""},
      {"longer line refused", longest + "x\n", "", "token line longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const int fd = InputFrom(dir, c.input);
    ASSERT_GE(fd, 0);
    auto got = ReadTokenLine(fd);
    ::close(fd);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(ReadTokenLine, FailedReadsKeepTheirCause) {
  testsupport::TempDir dir;
  // A directory can be opened read-only, but read() on it fails with EISDIR.
  const int directory = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  auto from_directory = ReadTokenLine(directory);
  ::close(directory);
  ASSERT_FALSE(from_directory);
  EXPECT_EQ(from_directory.error().Message(), "read /dev/stdin: is a directory");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // With both ends closed the number names no open descriptor, so read() fails with EBADF; a
  // descriptor opened in between could reuse it.
  auto closed = ReadTokenLine(fds[0]);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "read /dev/stdin: bad file descriptor");
}

TEST(ReadTokenLine, LeavesLaterLinesUnread) {
  testsupport::TempDir dir;
  const int fd = InputFrom(dir, "first\nsecond\n");
  ASSERT_EQ(*ReadTokenLine(fd), "first");
  char rest[32] = {};
  // Continues from the file offset ReadTokenLine left: a buffered read there would already have
  // consumed "second\n".
  EXPECT_EQ(std::string(rest, ::read(fd, rest, sizeof rest)), "second\n");
  ::close(fd);
}

}  // namespace
}  // namespace runner::cmd
