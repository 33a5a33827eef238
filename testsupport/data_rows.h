// Golden data files of the tests: rows of columns, one row a line.
//
// A row's columns are separated by "|" and trimmed of blanks, so a row reads
// like a table line ("1 | ApiTokenService | CreateAPIToken | POST") and an
// empty last column may end the line with "|". Blank lines and lines whose
// first non-blank character is "#" are skipped. Columns never hold "|".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct DataRow {
  std::string where;  // "file:line", for failure output
  std::vector<std::string> columns;
};

// The rows of the file at `path`; none, and a test failure, when it cannot be
// read. A missing file is no rows when `optional` is set.
std::vector<DataRow> ReadDataRows(const std::string& path, bool optional = false);

// `text` split at runs of blanks; none for a blank text.
std::vector<std::string> Words(std::string_view text);

// The names of the subdirectories of `dir`, sorted.
std::vector<std::string> Subdirectories(const std::string& dir);

}  // namespace testsupport
