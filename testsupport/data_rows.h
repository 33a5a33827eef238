// Golden data files of the tests: rows of columns, one row a line.
//
// A row's columns are separated by "|" and trimmed of blanks, so a row reads
// like a table line ("1 | ApiTokenService | CreateAPIToken | POST") and an
// empty last column may end the line with "|". Blank lines and lines whose
// first non-blank character is "#" are skipped. Columns never hold "|".
//
// The schema tests keep one directory of such files per schema package and
// run once per directory: Subdirectories lists them, PackageTestName names
// each run after its package.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct DataRow {
  std::string where;  // "file:line", for failure output
  std::vector<std::string> columns;
};

// What a missing file means to ReadDataRows.
enum class IfMissing {
  kFail,    // the test fails
  kNoRows,  // the file's kind has no rows
};

// The rows of the file at `path`. A row with another number of columns than
// `columns` fails the test and is dropped. A file that exists but cannot be
// read always fails the test.
std::vector<DataRow> ReadDataRows(const std::string& path, size_t columns,
                                  IfMissing if_missing = IfMissing::kFail);

// `text` split at runs of blanks; none for a blank text.
std::vector<std::string> Words(std::string_view text);

// The names of the subdirectories of `dir`, sorted.
std::vector<std::string> Subdirectories(const std::string& dir);

// A test name for the run of a package ("api.auth" gives "api_auth").
std::string PackageTestName(const ::testing::TestParamInfo<std::string>& info);

}  // namespace testsupport
