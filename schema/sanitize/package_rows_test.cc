// The sanitize and authorization-id rows of whole schema packages, read from
// testdata/packages/<package>/: which messages carry which methods, and what
// the methods give for sample messages.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "schema/file_tables.h"
#include "schema/registration.h"
#include "schema/sanitize/sanitize.h"
#include "schema/sanitize/test_messages.h"
#include "testsupport/data_rows.h"

namespace schema::sanitize {
namespace {

using testing::Parse;
using testing::Same;
using testing::Show;
using testsupport::DataRow;
using testsupport::ReadDataRows;

const std::string kDir = std::string(SANITIZE_TESTDATA) + "/packages";

std::string Letters(const Methods& m) {
  std::string s;
  if (m.sanitize) s += 'S';
  if (m.pii) s += 'P';
  if (m.auth_resource_id) s += 'I';
  if (m.auth_resource_ids) s += 'L';
  return s;
}

// Rows whose column count is not `columns` fail the test and are dropped.
std::vector<DataRow> Rows(const std::string& package, const std::string& name, size_t columns) {
  std::vector<DataRow> out;
  for (DataRow& row : ReadDataRows(kDir + "/" + package + "/" + name, true)) {
    if (row.columns.size() == columns) {
      out.push_back(std::move(row));
    } else {
      ADD_FAILURE() << row.where << ": " << row.columns.size() << " columns, want " << columns;
    }
  }
  return out;
}

class PackageRows : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { RegisterSchemas(); }
};

TEST_P(PackageRows, EveryMessageCarriesExactlyItsMethods) {
  const std::string& package = GetParam();
  std::map<std::string, std::string> want;
  for (const DataRow& row : Rows(package, "methods.rows", 2)) {
    EXPECT_TRUE(want.emplace(row.columns[0], row.columns[1]).second) << row.where << ": twice";
  }
  std::set<std::string> seen;
  for (const std::string& path : RegisteredFiles()) {
    const auto* file = RegisteredFile(path);
    if (file->package() != package) continue;
    for (const auto* type : MessageInfos(file)) {
      seen.insert(type->full_name());
      const auto it = want.find(type->full_name());
      EXPECT_EQ(Letters(MethodsOf(type)), it == want.end() ? "" : it->second)
          << type->full_name() << " (" << path << ")";
    }
  }
  EXPECT_FALSE(seen.empty()) << "no linked file of " << package;
  for (const auto& [name, _] : want) EXPECT_TRUE(seen.contains(name)) << "no message " << name;
}

TEST_P(PackageRows, AuthorizationIds) {
  for (const DataRow& row : Rows(GetParam(), "auth_ids.rows", 4)) {
    SCOPED_TRACE(row.where);
    const bool null = row.columns[1] == "null";
    const auto message = null ? nullptr : Parse(row.columns[0], row.columns[1]);
    if (!null) {
      ASSERT_NE(message, nullptr);
    }
    const auto id = nlohmann::json::parse(row.columns[2]).get<std::string>();
    const auto ids = nlohmann::json::parse(row.columns[3]).get<std::vector<std::string>>();
    EXPECT_EQ(AuthResourceID(message.get()), id);
    EXPECT_EQ(AuthResourceIDs(message.get()), ids);
  }
}

TEST_P(PackageRows, Sanitize) {
  for (const DataRow& row : Rows(GetParam(), "sanitize.rows", 3)) {
    SCOPED_TRACE(row.where);
    const auto before = Parse(row.columns[0], row.columns[1]);
    const auto after = Parse(row.columns[0], row.columns[2]);
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    const auto original = Parse(row.columns[0], row.columns[1]);

    const auto copy = Sanitize(before.get());
    EXPECT_TRUE(Same(copy.get(), after.get())) << Show(copy.get());
    EXPECT_TRUE(Same(before.get(), original.get())) << "changed: " << Show(before.get());

    Sanitize_(before.get());
    EXPECT_TRUE(Same(before.get(), after.get())) << Show(before.get());
  }
}

INSTANTIATE_TEST_SUITE_P(Packages, PackageRows,
                         ::testing::ValuesIn(testsupport::Subdirectories(kDir)),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name += c == '.' ? '_' : c;
                           return name;
                         });

}  // namespace
}  // namespace schema::sanitize
