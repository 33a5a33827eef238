/*
 * Creates spill files in temporary directories and checks their names, their contents and what the
 * directory holds while they are open. The file's name is already gone when Create returns, so the
 * tests look at path() for the name and list the directory to see that nothing is left. Reads and
 * writes go through the object alone.
 */
#include "runner/output/spill_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace runner::output {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

std::vector<fs::path> Entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
  return out;
}

TEST(SpillFileTest, NamedAfterJobAndStepButNamelessWhileItIsUsed) {
  testsupport::TempDir dir;
  fs::path path;
  {
    auto file = SpillFile::Create(dir.path(), "job-42", 3);
    ASSERT_TRUE(file) << file.error().Message();
    path = (*file)->path();
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_THAT(path.filename().string(), MatchesRegex("s3log-job-42-3-[0-9]+"));
    // Nothing to leave behind, however the process ends.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(Entries(dir.path()).empty());

    ASSERT_TRUE((*file)->WriteAt("hello ", 0));
    ASSERT_TRUE((*file)->WriteAt("world", 6));
    // The five bytes from offset 3 straddle the two writes: "lo " ends the first and "wo" begins
    // the second.
    std::string read(5, '\0');
    ASSERT_TRUE((*file)->ReadAt(3, read));
    EXPECT_EQ(read, "lo wo");
    // Only 5 of the 10 bytes asked for from offset 6 exist, as the file is 11 bytes long; a
    // partial read must be an error.
    read.assign(10, '\0');
    auto past_end = (*file)->ReadAt(6, read);
    ASSERT_FALSE(past_end);
    EXPECT_THAT(past_end.error().Message(), ::testing::HasSubstr("unexpected end of file"));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST(SpillFileTest, HostileJobIdStaysInsideTheDirectory) {
  testsupport::TempDir root;
  fs::path dir = root.path() / "tmp";
  fs::create_directories(dir);
  const std::string ids[] = {"a/../../x", "../../../../etc/passwd", "/abs", "..",
                             "a\nb",      std::string(400, 'j')};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto file = SpillFile::Create(dir, id, 0);
    ASSERT_TRUE(file) << file.error().Message();
    EXPECT_EQ((*file)->path().parent_path(), dir);
    // The listing is recursive from the root, so the one entry is `tmp` itself; a file left in it
    // or beside it would make two.
    EXPECT_THAT((*file)->path().filename().string(),
                MatchesRegex("s3log-[A-Za-z0-9._-]+-0-[0-9]+"));
    // Nothing was created outside the directory, nor left in it.
    EXPECT_EQ(Entries(root.path()).size(), 1u);
  }
  // Dots are kept, since ".." without a slash is just part of a name.
  EXPECT_EQ(SpillFileJobPart("a/../../x"), "a_.._.._x");
}

TEST(SpillFileTest, CreateFailsInAMissingDirectory) {
  testsupport::TempDir dir;
  auto file = SpillFile::Create(dir.path() / "gone", "j", 1);
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().Message(),
              MatchesRegex("open .*/gone/s3log-j-1-[0-9]+: no such file or directory"));
}

}  // namespace
}  // namespace runner::output
