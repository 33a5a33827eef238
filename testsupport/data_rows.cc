/*
 * Reads the tests' tables and directory listings into plain vectors. Problems are reported as
 * non-fatal test failures, so a caller still gets the rows that were good, or an empty list, and
 * goes on running.
 */
#include "testsupport/data_rows.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/text.h"

namespace testsupport {

using core::TrimSpace;

std::vector<DataRow> ReadDataRows(const std::string& path, size_t columns, IfMissing if_missing) {
  std::vector<DataRow> rows;
  std::ifstream in(path);
  if (!in) {
    if (if_missing == IfMissing::kFail || std::filesystem::exists(path)) {
      ADD_FAILURE() << "cannot read " << path;
    }
    return rows;
  }
  std::string line;
  // Skipped lines count too, so `where` gives the line's real position in the file.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string_view text = TrimSpace(line);
    if (text.empty() || text.front() == '#') continue;
    // The trimmed line "3 | ListAPIToken |" splits into three columns, the last one empty.
    DataRow row{path + ":" + std::to_string(number), core::SplitString(text, '|')};
    for (std::string& column : row.columns) column = std::string(TrimSpace(column));
    if (row.columns.size() == columns) {
      rows.push_back(std::move(row));
    } else {
      ADD_FAILURE() << row.where << ": " << row.columns.size() << " columns, want " << columns;
    }
  }
  return rows;
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = text.find_first_not_of(" \t", i);
    if (start == std::string_view::npos) break;
    // npos is the largest size_t, so min turns "no further blank" into the end of the text: in "a
    // b" the second word starts at 2 and ends at 3.
    const size_t end = std::min(text.find_first_of(" \t", start), text.size());
    out.emplace_back(text.substr(start, end - start));
    i = end;
  }
  return out;
}

std::vector<std::string> Subdirectories(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_directory()) out.push_back(entry.path().filename().string());
  }
  if (ec) ADD_FAILURE() << "cannot list " << dir << ": " << ec.message();
  // Directory iteration has no specified order.
  std::sort(out.begin(), out.end());
  return out;
}

std::string PackageTestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  // Test names in gtest cannot hold dots.
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

}  // namespace testsupport
