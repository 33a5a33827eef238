// The compiled start-up tables: what the build wrote is what the descriptors
// give, start-up loads them without building a descriptor, and a program that
// the route compiler rejects still ends the process.
#include "schema/startup/compiled.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "schema/registration.h"
#include "schema/startup/startup.h"
#include "schema/startup/store_testing.h"

namespace schema::startup {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using testing::Join;

std::string Join(const std::vector<int>& numbers) {
  std::vector<std::string> parts;
  for (int n : numbers) parts.push_back(std::to_string(n));
  return Join(parts);
}

std::string Row(const Binding& b) {
  return b.method + "#" + std::to_string(b.index) + " " + b.http_method + " " + b.path +
         " body=" + b.body;
}

// Every table of a package as rows of text, in build order.
std::vector<std::string> Rows(const PackageTables& p) {
  std::vector<std::string> out = {"package " + p.package};
  for (const FileTables& f : p.files) {
    out.push_back("file " + f.path);
    out.push_back("messages " + Join(f.message_infos));
    out.push_back("enums " + Join(f.enum_infos));
    out.push_back("extensions " + Join(f.extension_infos));
    for (const EnumLookup& e : f.enum_maps) {
      std::string row = "enum map " + e.enum_name;
      for (const auto& [number, name] : e.name_by_number) {
        row += " " + std::to_string(number) + ":" + name;
      }
      for (const auto& [name, number] : e.number_by_name) {
        row += " " + name + "=" + std::to_string(number);
      }
      out.push_back(row);
    }
    for (const Filter& r : f.filters) {
      std::string codes;
      for (const auto& [name, code] : r.filter.Encoding()) {
        codes += " " + name + "=" + std::to_string(code);
      }
      out.push_back("filter " + Row(r.binding) + " fields " + Join(r.filter.Fields()) + " codes" +
                    codes + " base " + Join(r.filter.Base()) + " check " + Join(r.filter.Check()));
    }
    for (const Route& r : f.routes) {
      const auto& in = r.pattern.Input();
      out.push_back("route " + Row(r.binding) + " v" + std::to_string(in.version) + " ops " +
                    Join(in.ops) + " pool " + Join(in.pool) + " verb " + in.verb + " variables " +
                    Join(r.pattern.Variables()));
    }
    for (const ServicePermissions& t : f.permission_tables) {
      for (const auto& [method, permissions] : t.table.Entries()) {
        std::string row = "permissions " + t.service + " " + method;
        for (const auto& perm : permissions) {
          row += " " + std::to_string(perm.action()) + ":" + std::to_string(perm.type());
        }
        out.push_back(row);
      }
    }
  }
  return out;
}

// The build's tables and order are exactly what the descriptors of the
// schemas linked into this program give: the same derivation, done ahead.
TEST(CompiledStartup, EqualsWhatTheDescriptorsGive) {
  const PackageFileOrder file_order = FileOrder();
  const std::vector<SchemaFile> files = GeneratedSchemaFiles();
  std::vector<std::string> compiled_order;
  for (const SchemaFileRef& f : Compiled().registration_order) {
    compiled_order.emplace_back(f.path);
    const FileDescriptor* d = DescriptorPool::generated_pool()->FindFileByName(std::string(f.path));
    ASSERT_NE(d, nullptr) << f.path;
    EXPECT_EQ(d->package(), f.package) << f.path;
  }
  EXPECT_EQ(compiled_order, RegistrationOrder(files, file_order));

  std::vector<std::string> packages;
  for (const CompiledPackage& p : Compiled().packages) {
    SCOPED_TRACE(p.package);
    packages.emplace_back(p.package);
    const PackageManifest* manifest = FindManifest(p.package);
    ASSERT_NE(manifest, nullptr);
    std::vector<const FileDescriptor*> descriptors;
    for (const SchemaFile& f : files) {
      if (f.package == p.package) {
        descriptors.push_back(DescriptorPool::generated_pool()->FindFileByName(f.path));
      }
    }
    auto derived = BuildPackageTables(*manifest, descriptors);
    ASSERT_TRUE(derived.has_value()) << derived.error().Message();
    auto loaded = LoadPackage(p);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    EXPECT_EQ(Rows(*loaded), Rows(*derived));
  }
  // Every API package, in the order of its first registered file.
  std::vector<std::string> want;
  for (const std::string& path : compiled_order) {
    const std::string& package = DescriptorPool::generated_pool()->FindFileByName(path)->package();
    if (FindManifest(package) != nullptr &&
        std::find(want.begin(), want.end(), package) == want.end()) {
      want.push_back(package);
    }
  }
  EXPECT_EQ(packages, want);
}

// Start-up registers every file and loads every table, and builds no
// descriptor: the runtime builds a file when something first asks for it.
// Needs a process in which nothing has started yet: CTest gives each case
// its own, and there the files must still be unbuilt; in a run of several
// cases an earlier one may have built them.
TEST(CompiledStartup, BuildsNoDescriptor) {
  const auto* pool = DescriptorPool::generated_pool();
  const char* const unbuilt[] = {"varn/varn_service.proto", "varn/varn_jobs_search.proto",
                                 "search/search.proto", "auth/user.proto", "label.proto"};
  bool fresh = RegisteredFiles().empty();
  for (const char* path : unbuilt) fresh = fresh && !pool->InternalIsFileLoaded(path);
  const bool alone = GTEST_FLAG_GET(filter) == "CompiledStartup.BuildsNoDescriptor";
  if (!fresh && !alone) GTEST_SKIP() << "needs a process of its own";
  for (const char* path : unbuilt) ASSERT_FALSE(pool->InternalIsFileLoaded(path)) << path;
  Startup();
  ASSERT_EQ(RegisteredFiles().size(), Compiled().registration_order.size());
  ASSERT_EQ(Tables().Packages().size(), Compiled().packages.size());
  for (const char* path : unbuilt) EXPECT_FALSE(pool->InternalIsFileLoaded(path)) << path;
  // Asked for, a file is built, and an import once one of its types is
  // reached.
  const FileDescriptor* jobs = RegisteredFile("varn/varn_jobs_search.proto");
  ASSERT_NE(jobs, nullptr);
  EXPECT_TRUE(pool->InternalIsFileLoaded("varn/varn_jobs_search.proto"));
  EXPECT_EQ(jobs->message_type_count(), 8);
  const auto* query = jobs->message_type(0)->FindFieldByName("query");
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->message_type()->full_name(), "api.search.SearchQuery");
  EXPECT_TRUE(pool->InternalIsFileLoaded("search/search.proto"));
}

// A compiled program that the route compiler rejects ends the start-up as a
// template that does not compile does.
constexpr int kBadOps[] = {5, 0};
constexpr std::string_view kPool[] = {"id"};
constexpr CompiledRoute kBadRoutes[] = {
    {{"/test.bad.S/Broken", 0, "GET", "/v1/{id}", ""}, 1, kBadOps, kPool, ""}};
constexpr CompiledFile kBadFiles[] = {{"synth/bad.proto", {}, {}, {}, {}, {}, kBadRoutes, {}}};
constexpr CompiledPackage kBadPackage = {"test.bad", kBadFiles};

TEST(CompiledStartupDeathTest, ARejectedProgramEndsThePackageStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartCompiledPackage(kBadPackage), ::testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ FATAL: Pattern initialization failed: /test.bad.S/Broken: "
              "invalid pattern: bind with nothing pending at operation 0\n$");
  EXPECT_FALSE(LoadPackage(kBadPackage).has_value());
}

}  // namespace
}  // namespace schema::startup
