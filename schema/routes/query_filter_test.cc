/*
 * Checks a filter that is built from a list of dotted field names and then asked, name by name,
 * whether a query parameter is to be skipped. Build() numbers the distinct parts of the names in
 * Encoding(), and Skips() answers true for a listed name and for names below it. The tests also
 * pin the number arrays Base() and Check(), so a change of their layout shows here even when the
 * answers stay right.
 */
#include "schema/routes/query_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace schema::routes {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(QueryParameterFilter, OneWordSetsShareTheirArrays) {
  for (const std::string field : {"resource_id", "organization_id", "id"}) {
    const std::vector<std::string> fields = {field};
    const auto f = QueryParameterFilter::Build(fields);
    // The text of the word does not reach the arrays: it gets code 0, and all three words then
    // give the same Base() and Check().
    EXPECT_EQ(f.Encoding(), (std::map<std::string, int, std::less<>>{{field, 0}}));
    EXPECT_THAT(f.Base(), ElementsAre(1, 1, 0)) << field;
    EXPECT_THAT(f.Check(), ElementsAre(0, 1, 2)) << field;
    EXPECT_TRUE(f.Skips(field));
    EXPECT_FALSE(f.Skips("pagination"));
  }
}

TEST(QueryParameterFilter, EmptySetHasNoArraysAndSkipsNothing) {
  const auto f = QueryParameterFilter::Build({});
  EXPECT_THAT(f.Fields(), IsEmpty());
  EXPECT_THAT(f.Encoding(), IsEmpty());
  EXPECT_THAT(f.Base(), IsEmpty());
  EXPECT_THAT(f.Check(), IsEmpty());
  EXPECT_FALSE(f.Skips("id"));
  EXPECT_FALSE(f.Skips(""));
}

TEST(QueryParameterFilter, HoldsExactlyItsFieldsAndWhatLiesBelowThem) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::vector<std::string> skipped;
    std::vector<std::string> kept;
  };
  // Names match by whole parts, so "account" is kept beside "account_id". In the row with shared
  // parts "a.e.b" is kept although a, b and e all have codes, because no listed field leads that
  // way.
  const Case cases[] = {
      {"body then path variables",
       {"body", "organization_id", "account_id"},
       {"body", "organization_id", "account_id", "body.card"},
       {"account", "organization", "id", "", "payment_method"}},
      {"dotted variable",
       {"resource.parent_id"},
       {"resource.parent_id", "resource.parent_id.x"},
       {"resource", "resource.id", "parent_id"}},
      {"a field covers its sub-fields", {"resource"}, {"resource", "resource.id"}, {"resources"}},
      {"shared leading parts",
       {"a.b", "a.c", "d", "a.b.e", "c"},
       {"a.b", "a.c", "d", "a.b.e", "c", "d.a"},
       {"a", "a.d", "b", "e", "a.e.b"}},
      {"a repeated field counts once", {"id", "id"}, {"id"}, {"ids"}},
  };
  for (const Case& c : cases) {
    const auto f = QueryParameterFilter::Build(c.fields);
    EXPECT_EQ(f.Fields(), c.fields) << c.name;
    for (const auto& s : c.skipped) EXPECT_TRUE(f.Skips(s)) << c.name << ": " << s;
    for (const auto& k : c.kept) EXPECT_FALSE(f.Skips(k)) << c.name << ": " << k;
    // Codes run from 0 in order of first appearance.
    std::vector<int> codes;
    for (const auto& [part, code] : f.Encoding()) codes.push_back(code);
    std::sort(codes.begin(), codes.end());
    // For the repeated "id" the codes must be just 0, while Fields() still returns both entries.
    for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], static_cast<int>(i)) << c.name;
    EXPECT_EQ(f.Base().size(), f.Check().size()) << c.name;
  }
  const std::vector<std::string> ordered = {"organization_id", "team_id"};
  const auto f = QueryParameterFilter::Build(ordered);
  EXPECT_EQ(f.Encoding().at("organization_id"), 0);
  EXPECT_EQ(f.Encoding().at("team_id"), 1);
}

}  // namespace
}  // namespace schema::routes
