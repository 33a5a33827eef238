/*
 * Runs the data-file helpers on small files written to gtest's temporary directory.
 * EXPECT_NONFATAL_FAILURE catches the failure a helper is meant to raise and checks its text, so
 * the error paths can run without failing the test itself. Columns drops the positions, which lets
 * a whole table be compared at once.
 */
#include "testsupport/data_rows.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace testsupport {
namespace {

std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "/" + name;
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // a test reads it.
  std::ofstream(path) << text;
  return path;
}

std::vector<std::vector<std::string>> Columns(const std::vector<DataRow>& rows) {
  std::vector<std::vector<std::string>> out;
  for (const DataRow& row : rows) out.push_back(row.columns);
  return out;
}

TEST(DataRows, ColumnsTrimmedCommentsAndBlankLinesSkipped) {
  const std::string path = WriteFile("data_rows_columns.rows",
                                     "# No. | method | body\n"
                                     "\n"
                                     "1 | GetAPIToken |  -  \n"
                                     "   # an indented comment\n"
                                     "  2|CreateAPIToken|*\r\n"
                                     "3 | ListAPIToken |\n"
                                     "\t\n"
                                     " | | \n");
  const auto rows = ReadDataRows(path, 3);
  EXPECT_EQ(Columns(rows), (std::vector<std::vector<std::string>>{
                               {"1", "GetAPIToken", "-"},
                               {"2", "CreateAPIToken", "*"},
                               {"3", "ListAPIToken", ""},
                               {"", "", ""},
                           }));
  // Stops the test here on a wrong count, before the indexing below could go out of range.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].where, path + ":3");
  EXPECT_EQ(rows[3].where, path + ":8");
}

TEST(DataRows, ARowOfAnotherWidthFailsAndIsDropped) {
  struct Case {
    const char* text;
    const char* failure;
  };
  // In the last case the closing separator adds an empty third column.
  const Case cases[] = {
      {"a | b\na | b | c\n", ":2: 3 columns, want 2"},
      {"a | b\na\n", ":2: 1 columns, want 2"},
      {"a | b\na | b |\n", ":2: 3 columns, want 2"},
  };
  for (const Case& c : cases) {
    const std::string path = WriteFile("data_rows_width.rows", c.text);
    std::vector<DataRow> rows;
    EXPECT_NONFATAL_FAILURE(rows = ReadDataRows(path, 2), path + c.failure);
    // The good first row is kept although the second one failed.
    EXPECT_EQ(Columns(rows), (std::vector<std::vector<std::string>>{{"a", "b"}})) << c.text;
  }
}

TEST(DataRows, AMissingFileFailsUnlessItMeansNoRows) {
  const std::string path = ::testing::TempDir() + "/data_rows_missing.rows";
  // A file left by an earlier run would make the path exist.
  std::filesystem::remove(path);
  EXPECT_NONFATAL_FAILURE(ReadDataRows(path, 1), "cannot read " + path);
  EXPECT_TRUE(ReadDataRows(path, 1, IfMissing::kNoRows).empty());
  // A file of comments only has no rows either way.
  const std::string comments = WriteFile("data_rows_comments.rows", "# none\n");
  EXPECT_TRUE(ReadDataRows(comments, 1).empty());
}

TEST(DataRows, WordsSubdirectoriesAndTestNames) {
  EXPECT_EQ(Words("  body organization_id\t account_id "),
            (std::vector<std::string>{"body", "organization_id", "account_id"}));
  EXPECT_TRUE(Words(" \t ").empty());

  const std::string dir = ::testing::TempDir() + "/data_rows_packages";
  // Directories left by an earlier run would show up in the listing.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/api.service");
  std::filesystem::create_directories(dir + "/api.auth");
  // A plain file beside the directories, which the listing must leave out. The directory has to
  // exist by now, since opening a stream creates none.
  WriteFile("data_rows_packages/README.md", "not a package\n");
  EXPECT_EQ(Subdirectories(dir), (std::vector<std::string>{"api.auth", "api.service"}));
  EXPECT_NONFATAL_FAILURE(Subdirectories(dir + "/none"), "cannot list");

  EXPECT_EQ(PackageTestName({"api.scm.commit", 0}), "api_scm_commit");
}

}  // namespace
}  // namespace testsupport
