// Helpers of the tests that read the store of the real start-up.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "schema/startup/startup.h"

namespace schema::startup::testing {

// The store, after the start-up has run in this process.
inline const Store& Started() {
  Startup();
  return Tables();
}

// The parts separated by spaces, as the rows write a list.
inline std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Checks both maps of `enum_name` against its values.
inline void ExpectEnumMaps(const std::string& enum_name,
                           const std::map<int32_t, std::string>& names) {
  const EnumLookup* m = Started().FindEnumMaps(enum_name);
  ASSERT_NE(m, nullptr) << enum_name;
  EXPECT_EQ(m->name_by_number, names) << enum_name;
  std::map<std::string, int32_t, std::less<>> numbers;
  for (const auto& [n, name] : names) numbers[name] = n;
  EXPECT_EQ(m->number_by_name, numbers) << enum_name;
}

// The patterns of `files` that match a request path and custom verb, as
// "Service/Method#binding" in build order, and the variables of the first.
struct Matches {
  std::vector<std::string> methods;
  routes::Bindings first;
};
inline Matches Matching(std::span<const FileTables> files, std::string_view path,
                        std::string_view verb) {
  Matches out;
  for (const FileTables& f : files) {
    for (const Route& r : f.routes) {
      auto b = r.pattern.Match(path, verb);
      if (!b) continue;
      if (out.methods.empty()) out.first = *b;
      const std::string& m = r.binding.method;  // "/api.auth.BillingService/AddPaymentMethod"
      out.methods.push_back(m.substr(m.rfind('.', m.rfind('/')) + 1) + "#" +
                            std::to_string(r.binding.index));
    }
  }
  return out;
}

// A request path (and custom verb) and what it matches among some files'
// patterns: "Service/Method#binding" of each, in build order, and the
// variables of the first.
struct PathCase {
  std::string path;
  std::vector<std::string> matching;
  routes::Bindings first;
  std::string verb = "";
};
inline void ExpectMatching(std::span<const FileTables> files, std::span<const PathCase> cases) {
  for (const PathCase& c : cases) {
    const Matches got = Matching(files, c.path, c.verb);
    EXPECT_EQ(got.methods, c.matching) << c.path << ":" << c.verb;
    EXPECT_EQ(got.first, c.first) << c.path << ":" << c.verb;
  }
}

}  // namespace schema::startup::testing
