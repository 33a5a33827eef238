// The sanitize and authorization-id rows of whole schema packages, read from
// testdata/packages/<package>/: which messages carry which methods, and what
// the methods give for sample messages.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// The rows of `name`; methods.rows must be there, the other kinds may be
// left out.
std::vector<DataRow> Rows(const std::string& package, const std::string& name, size_t columns) {
  return ReadDataRows(
      kDir + "/" + package + "/" + name, columns,
      name == "methods.rows" ? testsupport::IfMissing::kFail : testsupport::IfMissing::kNoRows);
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
  bool linked = false;
  for (const std::string& path : RegisteredFiles()) {
    const auto* file = RegisteredFile(path);
    if (file->package() != package) continue;
    linked = true;
    for (const auto* type : MessageInfos(file)) {
      seen.insert(type->full_name());
      const auto it = want.find(type->full_name());
      EXPECT_EQ(Letters(MethodsOf(type)), it == want.end() ? "" : it->second)
          << type->full_name() << " (" << path << ")";
    }
  }
  EXPECT_TRUE(linked) << "no linked file of " << package;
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
    testing::ExpectSanitized(row.columns[0], row.columns[1], row.columns[2]);
  }
}

// A schema package of our own, or a published one we keep a copy of, cannot
// be linked without its rows; only protobuf's own types need none (and the
// type graph these tests compile for themselves).
TEST(PackageRowsCoverage, EveryLinkedPackageHasItsRows) {
  RegisterSchemas();
  const std::vector<std::string> dirs = testsupport::Subdirectories(kDir);
  std::set<std::string> packages;
  for (const std::string& path : RegisteredFiles()) {
    if (!path.starts_with("sanitizetest/")) packages.insert(RegisteredFile(path)->package());
  }
  for (const std::string& package : packages) {
    if (package == "google.protobuf") continue;
    EXPECT_TRUE(std::find(dirs.begin(), dirs.end(), package) != dirs.end())
        << "no rows of " << package << " in " << kDir;
  }
}

INSTANTIATE_TEST_SUITE_P(Packages, PackageRows,
                         ::testing::ValuesIn(testsupport::Subdirectories(kDir)),
                         testsupport::PackageTestName);

}  // namespace
}  // namespace schema::sanitize
