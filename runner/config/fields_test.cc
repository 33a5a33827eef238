// The README's config.yaml reference against the rows: every stored key, in
// the rows' order, and the default of each key that has one.
#include "runner/config/fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/duration.h"
#include "core/osfile.h"
#include "core/text.h"

namespace runner::config {
namespace {

struct Documented {
  std::string key;
  std::string fallback;  // the README's default column
};

// The rows of the README's table, which lists the keys as `key` in the first
// column and the default in the third.
std::vector<Documented> ReadmeTable() {
  const std::filesystem::path readme =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "README.md";
  auto text = core::ReadFile(readme.string());
  EXPECT_TRUE(text) << text.error().Message();
  if (!text) return {};
  const size_t start = text->find("### config.yaml reference\n");
  EXPECT_NE(start, std::string::npos);
  const std::string_view section =
      std::string_view(*text).substr(start, text->find("\n### ", start + 1) - start);
  std::vector<Documented> rows;
  for (std::string_view line : core::SplitView(section, '\n')) {
    if (!line.starts_with("| `")) continue;
    std::vector<std::string_view> cells = core::SplitView(line, '|');
    if (cells.size() < 4) continue;
    std::string_view key = core::TrimSpace(cells[1]);
    rows.push_back(
        {std::string(key.substr(1, key.size() - 2)), std::string(core::TrimSpace(cells[3]))});
  }
  return rows;
}

// A row's default as the README writes it, "" for none.
std::string FallbackText(const Default& fallback) {
  if (auto* t = std::get_if<std::string_view>(&fallback)) return std::string(*t);
  if (auto* n = std::get_if<int>(&fallback)) return std::to_string(*n);
  if (auto* d = std::get_if<std::chrono::nanoseconds>(&fallback)) return core::FormatDuration(*d);
  if (auto* list = std::get_if<TextList (*)()>(&fallback)) return core::FormatList((*list)());
  return "";
}

template <class R>
void Expected(std::span<const Row<R>> rows, const std::string& prefix,
              std::vector<Documented>& out) {
  for (const Row<R>& row : rows) {
    if (row.key.empty()) continue;
    const std::string key = prefix + std::string(row.key);
    if (std::holds_alternative<LogSettings R::*>(row.field)) {
      Expected(LogSettingsRows(), key + ".", out);
    } else if (std::holds_alternative<ContainerRuntimeConfig R::*>(row.field)) {
      Expected(ContainerRuntimeRows(), key + ".", out);
    } else {
      out.push_back({key, FallbackText(row.fallback)});
    }
  }
}

TEST(ConfigKeys, TheReadmeReferenceListsEveryKeyWithItsDefault) {
  std::vector<Documented> expected;
  Expected(ConfigRows(), "", expected);
  const std::vector<Documented> documented = ReadmeTable();
  std::vector<std::string> expected_keys, documented_keys;
  for (const Documented& d : expected) expected_keys.push_back(d.key);
  for (const Documented& d : documented) documented_keys.push_back(d.key);
  ASSERT_EQ(documented_keys, expected_keys);
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].fallback.empty()) continue;
    EXPECT_EQ(documented[i].fallback, "`" + expected[i].fallback + "`") << expected[i].key;
  }
}

}  // namespace
}  // namespace runner::config
