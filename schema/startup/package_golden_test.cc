// The start-up rows of whole schema packages against golden data files in
// testdata/<package>/ (see the README there): files and their counts, the
// registration order, route patterns, query-parameter filters, permission
// tables and enum maps. Every package start-up builds has its directory; a
// package grows by rows, not by code.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "google/api/annotations.pb.h"
#include "schema/registration.h"
#include "schema/startup/startup.h"
#include "schema/startup/store_testing.h"
#include "testsupport/data_rows.h"

namespace schema::startup {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using testing::Join;
using testing::Started;
using testsupport::DataRow;
using testsupport::Words;

const std::string kDir = STARTUP_TESTDATA;

// Every message of `file` with its nested messages and map entries, and
// every extension declared in it, in no particular order.
void Walk(const Descriptor* m, std::multiset<std::string>& messages,
          std::multiset<std::string>& extensions) {
  messages.insert(m->full_name());
  for (int i = 0; i < m->extension_count(); ++i) extensions.insert(m->extension(i)->full_name());
  for (int i = 0; i < m->nested_type_count(); ++i) Walk(m->nested_type(i), messages, extensions);
}

// The name of the service a full method name ("/api.auth.S/M") belongs to.
std::string ServiceOf(const std::string& method) { return method.substr(1, method.rfind('/') - 1); }

bool Declares(const FileDescriptor* file, const std::string& service) {
  for (int s = 0; s < file->service_count(); ++s) {
    if (file->service(s)->full_name() == service) return true;
  }
  return false;
}

class PackageGolden : public ::testing::TestWithParam<std::string> {
 protected:
  const std::string& package() const { return GetParam(); }

  // The rows of `name`; none when the package has no such file.
  std::vector<DataRow> Rows(const std::string& name, size_t columns) const {
    return testsupport::ReadDataRows(kDir + "/" + package() + "/" + name, columns,
                                     testsupport::IfMissing::kNoRows);
  }

  const PackageTables& Tables() const {
    static const PackageTables none;
    const PackageTables* p = Started().Package(package());
    EXPECT_NE(p, nullptr) << "no tables of " << package();
    return p == nullptr ? none : *p;
  }

  std::string MethodName(const std::string& service, const std::string& method) const {
    return "/" + package() + "." + service + "/" + method;
  }

  // The package's registered files, in registration order.
  std::vector<const FileDescriptor*> Files() const {
    Started();
    std::vector<const FileDescriptor*> out;
    for (const std::string& path : RegisteredFiles()) {
      if (RegisteredFile(path)->package() == package()) out.push_back(RegisteredFile(path));
    }
    return out;
  }
};

TEST_P(PackageGolden, FilesInTheirOrderWithImportsAndCounts) {
  const auto rows = Rows("files.rows", 7);
  const auto& files = Tables().files;
  ASSERT_EQ(files.size(), rows.size()) << "files of " << package();
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& c = rows[i].columns;
    const FileTables& t = files[i];
    SCOPED_TRACE(rows[i].where);
    ASSERT_EQ(t.path, c[0]);
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(t.path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), package());
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(std::to_string(t.enum_infos.size()), c[1]);
    EXPECT_EQ(std::to_string(t.message_infos.size()), c[2]);
    // Nested messages, map entries among them, follow every top-level
    // message; an ordinary nested message may sit between map entries.
    std::vector<std::string> entries;
    for (size_t m = 0; m < t.message_infos.size(); ++m) {
      const Descriptor* type =
          DescriptorPool::generated_pool()->FindMessageTypeByName(t.message_infos[m]);
      ASSERT_NE(type, nullptr) << t.message_infos[m];
      EXPECT_EQ(type->file(), f) << type->full_name();
      if (type->options().map_entry()) entries.push_back(type->full_name());
      EXPECT_EQ(type->containing_type() == nullptr,
                m < static_cast<size_t>(f->message_type_count()))
          << type->full_name();
    }
    EXPECT_EQ(Join(entries), c[3]);
    int methods = 0;
    for (int s = 0; s < f->service_count(); ++s) methods += f->service(s)->method_count();
    EXPECT_EQ(std::to_string(f->service_count()), c[4]);
    EXPECT_EQ(std::to_string(methods), c[5]);
    std::vector<std::string> imports;
    for (int d = 0; d < f->dependency_count(); ++d) imports.push_back(f->dependency(d)->name());
    EXPECT_EQ(Join(imports), c[6]);

    // The message-info table holds every message of the file once, the
    // top-level ones first in declaration order; the enum-info table starts
    // with the top-level enums in theirs; the extension table holds every
    // extension the file declares.
    std::multiset<std::string> messages, extensions, got_messages, got_extensions;
    for (int m = 0; m < f->message_type_count(); ++m)
      Walk(f->message_type(m), messages, extensions);
    for (int e = 0; e < f->extension_count(); ++e) extensions.insert(f->extension(e)->full_name());
    got_messages.insert(t.message_infos.begin(), t.message_infos.end());
    got_extensions.insert(t.extension_infos.begin(), t.extension_infos.end());
    EXPECT_EQ(got_messages, messages);
    EXPECT_EQ(got_extensions, extensions);
    for (int e = 0; e < f->enum_type_count() && e < std::ssize(t.enum_infos); ++e) {
      EXPECT_EQ(t.enum_infos[e], f->enum_type(e)->full_name()) << "enum " << e;
    }
    for (int m = 0; m < f->message_type_count() && m < std::ssize(t.message_infos); ++m) {
      EXPECT_EQ(t.message_infos[m], f->message_type(m)->full_name()) << "message " << m;
    }
    // A file's routes, filters and permission tables are those of its own
    // services, its enum maps those of its own enums.
    for (const Route& r : t.routes) {
      EXPECT_TRUE(Declares(f, ServiceOf(r.binding.method))) << r.binding.method;
    }
    for (const Filter& r : t.filters) {
      EXPECT_TRUE(Declares(f, ServiceOf(r.binding.method))) << r.binding.method;
    }
    for (const EnumLookup& e : t.enum_maps) {
      const auto* type = DescriptorPool::generated_pool()->FindEnumTypeByName(e.enum_name);
      EXPECT_TRUE(type != nullptr && type->file() == f) << e.enum_name;
    }
    for (const auto& p : t.permission_tables) EXPECT_TRUE(Declares(f, p.service)) << p.service;
  }
}

TEST_P(PackageGolden, RegistrationOrder) {
  std::vector<std::string> want;
  for (const DataRow& row : Rows("registration.rows", 1)) want.push_back(row.columns[0]);
  std::vector<std::string> got;
  for (const FileDescriptor* f : Files()) got.push_back(f->name());
  EXPECT_EQ(got, want);

  // Every file comes after the files it imports, whatever their package.
  const std::vector<std::string> all = RegisteredFiles();
  for (const FileDescriptor* f : Files()) {
    const auto at = std::find(all.begin(), all.end(), f->name());
    for (int d = 0; d < f->dependency_count(); ++d) {
      const auto dep = std::find(all.begin(), all.end(), f->dependency(d)->name());
      EXPECT_LT(dep, at) << f->dependency(d)->name() << " registered after " << f->name();
    }
  }
  // Registering again registers nothing.
  EXPECT_TRUE(RegisterSchemas().empty());
  for (const std::string& path : got) EXPECT_FALSE(RegisterFile(path)) << path;
  EXPECT_EQ(RegisteredFiles(), all);
}

// The template a pattern was compiled from: its literal words and {variables}
// in path order, then ":verb". Anything else a pattern may hold shows as "?".
std::string Template(const routes::Pattern& p) {
  const auto& in = p.Input();
  std::string out;
  for (size_t i = 0; i + 1 < in.ops.size(); i += 2) {
    const int code = in.ops[i];
    const auto operand = static_cast<size_t>(in.ops[i + 1]);
    if (code == 2) {
      out += "/" + in.pool.at(operand);
    } else if (code == 1 && i + 5 < in.ops.size() && in.ops[i + 2] == 4 && in.ops[i + 3] == 1 &&
               in.ops[i + 4] == 5) {
      out += "/{" + in.pool.at(static_cast<size_t>(in.ops[i + 5])) + "}";
      i += 4;
    } else {
      out += "/?";
    }
  }
  if (!in.verb.empty()) out += ":" + in.verb;
  return out;
}

TEST_P(PackageGolden, RoutePatternsInBuildOrder) {
  const auto rows = Rows("routes.rows", 7);
  std::vector<std::pair<const FileTables*, const Route*>> routes;
  for (const auto& f : Tables().files) {
    for (const Route& r : f.routes) routes.emplace_back(&f, &r);
  }
  ASSERT_EQ(routes.size(), rows.size()) << "routes of " << package();
  // The numbers are those of the package's whole route table: they rise, and
  // a file's routes stand together in it. A package whose files are not all
  // linked yet leaves gaps between its files.
  int last = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& c = rows[i].columns;
    const Route& r = *routes[i].second;
    SCOPED_TRACE(rows[i].where);
    if (i > 0 && routes[i - 1].first == routes[i].first) {
      EXPECT_EQ(std::stoi(c[0]), last + 1) << "a file's routes are numbered one after another";
    } else {
      EXPECT_GT(std::stoi(c[0]), last) << "numbers must rise";
    }
    last = std::stoi(c[0]);
    EXPECT_EQ(r.binding.method, MethodName(c[1], c[2]));
    EXPECT_EQ(r.binding.index == 0 ? "first" : "additional", c[3]);
    EXPECT_LE(r.binding.index, 1u);
    EXPECT_EQ(r.binding.http_method, c[4]);
    EXPECT_EQ(r.binding.path, c[5]);
    EXPECT_EQ(r.binding.body.empty() ? "-" : r.binding.body, c[6]);
    EXPECT_EQ(r.pattern.Input().version, 1);
    EXPECT_EQ(Template(r.pattern), c[5]);
    // Each text once in the pool, and each one used.
    const auto& pool = r.pattern.Input().pool;
    EXPECT_EQ(std::set<std::string>(pool.begin(), pool.end()).size(), pool.size());
    std::set<int> used;
    for (size_t op = 0; op + 1 < r.pattern.Input().ops.size(); op += 2) {
      const int code = r.pattern.Input().ops[op];
      if (code == 2 || code == 5) used.insert(r.pattern.Input().ops[op + 1]);
    }
    EXPECT_EQ(used.size(), pool.size());
  }
}

// Spot programs: the pool and the operation pairs of a route, named by its
// number in routes.rows.
TEST_P(PackageGolden, RoutePrograms) {
  const auto rows = Rows("programs.rows", 3);
  if (rows.empty()) return;
  std::map<std::string, size_t> index;  // route No. to its place in build order
  const auto route_rows = Rows("routes.rows", 7);
  for (size_t i = 0; i < route_rows.size(); ++i) index[route_rows[i].columns[0]] = i;
  std::vector<const Route*> routes;
  for (const auto& f : Tables().files) {
    for (const Route& r : f.routes) routes.push_back(&r);
  }
  for (const DataRow& row : rows) {
    SCOPED_TRACE(row.where);
    const auto at = index.find(row.columns[0]);
    ASSERT_NE(at, index.end()) << "no route " << row.columns[0];
    ASSERT_LT(at->second, routes.size());
    const auto& in = routes[at->second]->pattern.Input();
    EXPECT_EQ(in.pool, Words(row.columns[1]));
    // Pairs "code operand", separated by commas.
    std::vector<int> ops;
    std::string_view pairs = row.columns[2];
    while (!pairs.empty()) {
      const size_t comma = std::min(pairs.find(','), pairs.size());
      const std::vector<std::string> pair = Words(pairs.substr(0, comma));
      ASSERT_EQ(pair.size(), 2u) << "operation " << ops.size() / 2;
      for (const std::string& n : pair) ops.push_back(std::stoi(n));
      pairs.remove_prefix(std::min(comma + 1, pairs.size()));
    }
    EXPECT_EQ(in.ops, ops);
  }
}

// The flat two-array trie of n single-word names: base 1, 1..n, n zeros;
// check 0, n ones, 2..n+1. The empty set has no arrays.
std::pair<std::vector<int>, std::vector<int>> FlatTrie(int n) {
  if (n == 0) return {};
  std::vector<int> base = {1}, check = {0};
  for (int i = 1; i <= n; ++i) base.push_back(i);
  for (int i = 0; i < n; ++i) base.push_back(0);
  for (int i = 0; i < n; ++i) check.push_back(1);
  for (int i = 2; i <= n + 1; ++i) check.push_back(i);
  return {base, check};
}

TEST_P(PackageGolden, QueryParameterFiltersInBuildOrder) {
  std::map<std::string, const DataRow*> route_rows;
  const auto routes = Rows("routes.rows", 7);
  for (const DataRow& row : routes) route_rows[row.columns[0]] = &row;
  const auto rows = Rows("filters.rows", 6);
  std::vector<const Filter*> filters;
  for (const auto& f : Tables().files) {
    for (const Filter& filter : f.filters) filters.push_back(&filter);
  }
  ASSERT_EQ(filters.size(), rows.size()) << "filters of " << package();
  int last = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& c = rows[i].columns;
    const Filter& f = *filters[i];
    SCOPED_TRACE(rows[i].where);
    EXPECT_GT(std::stoi(c[0]), last) << "numbers must rise";
    last = std::stoi(c[0]);
    const auto route = route_rows.find(c[1]);
    ASSERT_NE(route, route_rows.end()) << "no route " << c[1];
    const auto& rc = route->second->columns;
    EXPECT_EQ(rc[1], c[2]) << "service of route " << c[1];
    EXPECT_EQ(rc[2], c[3]) << "method of route " << c[1];
    EXPECT_EQ(f.binding.method, MethodName(c[2], c[3]));
    EXPECT_EQ(f.binding.index == 0 ? "first" : "additional", rc[3]);

    const std::vector<std::string> skipped = Words(c[4]);
    EXPECT_EQ(f.filter.Fields(), skipped);
    std::map<std::string, int, std::less<>> encoding;
    for (size_t n = 0; n < skipped.size(); ++n) encoding[skipped[n]] = static_cast<int>(n);
    EXPECT_EQ(f.filter.Encoding(), encoding);
    const auto [base, check] = FlatTrie(static_cast<int>(skipped.size()));
    EXPECT_EQ(f.filter.Base(), base);
    EXPECT_EQ(f.filter.Check(), check);
    for (const std::string& name : skipped) EXPECT_TRUE(f.filter.Skips(name)) << name;

    // What is left to the query string is the rest of the request's fields.
    const auto* method =
        DescriptorPool::generated_pool()->FindMethodByName(package() + "." + c[2] + "." + c[3]);
    ASSERT_NE(method, nullptr);
    std::vector<std::string> left;
    for (int n = 0; n < method->input_type()->field_count(); ++n) {
      const std::string& name = method->input_type()->field(n)->name();
      if (std::find(skipped.begin(), skipped.end(), name) == skipped.end()) left.push_back(name);
    }
    EXPECT_EQ(Join(left), c[5]);
    for (const std::string& name : left) EXPECT_FALSE(f.filter.Skips(name)) << name;
  }
}

TEST_P(PackageGolden, PermissionTables) {
  using Action = api::auth::permission::PermissionAction;
  using Type = api::auth::permission::ApiType;
  std::vector<std::string> want;
  std::set<std::string> services;
  for (const DataRow& row : Rows("permissions.rows", 3)) {
    want.push_back(MethodName(row.columns[0], row.columns[1]) + " " + row.columns[2]);
    services.insert(package() + "." + row.columns[0]);
  }
  std::vector<std::string> got;
  for (const auto& f : Tables().files) {
    for (const ServicePermissions& t : f.permission_tables) {
      for (const auto& [method, permissions] : t.table.Entries()) {
        EXPECT_TRUE(method.starts_with("/" + t.service + "/")) << method << " in " << t.service;
        std::vector<std::string> words;
        for (const auto& p : permissions) {
          words.push_back(api::auth::permission::PermissionAction_Name(p.action()) + ":" +
                          api::auth::permission::ApiType_Name(p.type()));
          EXPECT_NE(p.action(), Action::UNDEFINED);
          EXPECT_TRUE(api::auth::permission::ApiType_IsValid(static_cast<Type>(p.type())));
        }
        got.push_back(method + " " + Join(words));
      }
    }
  }
  EXPECT_EQ(got, want);
  // Every other service of the package has no table.
  for (const FileDescriptor* f : Files()) {
    for (int s = 0; s < f->service_count(); ++s) {
      const std::string& name = f->service(s)->full_name();
      EXPECT_EQ(Started().FindPermissionTable(name) != nullptr, services.contains(name)) << name;
    }
  }
}

TEST_P(PackageGolden, EnumMaps) {
  std::vector<std::string> want_order;
  for (const DataRow& row : Rows("enum_maps.rows", 2)) {
    SCOPED_TRACE(row.where);
    want_order.push_back(row.columns[0]);
    std::map<int32_t, std::string> names;
    for (const std::string& value : Words(row.columns[1])) {
      const auto eq = value.find('=');
      ASSERT_NE(eq, std::string::npos) << value;
      names[std::stoi(value.substr(eq + 1))] = value.substr(0, eq);
    }
    testing::ExpectEnumMaps(row.columns[0], names);
  }
  std::vector<std::string> got_order;
  for (const auto& f : Tables().files) {
    for (const EnumLookup& e : f.enum_maps) got_order.push_back(e.enum_name);
  }
  EXPECT_EQ(got_order, want_order);
  // Every other enum of the package has none.
  for (const FileDescriptor* f : Files()) {
    for (int e = 0; e < f->enum_type_count(); ++e) {
      const std::string& name = f->enum_type(e)->full_name();
      const bool listed = std::find(want_order.begin(), want_order.end(), name) != want_order.end();
      EXPECT_EQ(Started().FindEnumMaps(name) != nullptr, listed) << name;
    }
  }
}

// Enums and message types of `m` and below it, map entries included.
void Count(const Descriptor* m, int& enums, int& messages) {
  ++messages;
  enums += m->enum_type_count();
  for (int i = 0; i < m->nested_type_count(); ++i) Count(m->nested_type(i), enums, messages);
}

// The package's sizes, counted afresh from its descriptors and from what
// start-up built; a schema and its rows that both miss an item still differ
// from these.
TEST_P(PackageGolden, Totals) {
  const auto rows = Rows("totals.rows", 12);
  if (rows.empty()) return;
  ASSERT_EQ(rows.size(), 1u) << "one row of totals";
  int enums = 0, messages = 0, services = 0, methods = 0, bound = 0;
  for (const FileDescriptor* f : Files()) {
    enums += f->enum_type_count();
    for (int m = 0; m < f->message_type_count(); ++m) Count(f->message_type(m), enums, messages);
    services += f->service_count();
    for (int s = 0; s < f->service_count(); ++s) {
      for (int m = 0; m < f->service(s)->method_count(); ++m) {
        ++methods;
        if (f->service(s)->method(m)->options().HasExtension(google::api::http)) ++bound;
      }
    }
  }
  int routes = 0, filters = 0, empty_filters = 0, tables = 0, keys = 0, enum_maps = 0;
  for (const FileTables& f : Tables().files) {
    routes += static_cast<int>(f.routes.size());
    filters += static_cast<int>(f.filters.size());
    for (const Filter& filter : f.filters) empty_filters += filter.filter.Fields().empty();
    tables += static_cast<int>(f.permission_tables.size());
    for (const auto& t : f.permission_tables) keys += static_cast<int>(t.table.Entries().size());
    enum_maps += static_cast<int>(f.enum_maps.size());
  }
  const std::vector<int> got = {static_cast<int>(Files().size()),
                                enums,
                                messages,
                                services,
                                methods,
                                bound,
                                routes,
                                filters,
                                empty_filters,
                                tables,
                                keys,
                                enum_maps};
  std::vector<int> want;
  for (const std::string& c : rows[0].columns) want.push_back(std::stoi(c));
  EXPECT_EQ(got, want) << rows[0].where
                       << ": files, enums, messages, services, methods, bound, routes, filters, "
                          "empty filters, tables, keys, enum maps";
}

// A package that start-up builds cannot be linked without its golden rows.
TEST(PackageGoldenCoverage, EveryStartedPackageHasItsRows) {
  const std::vector<std::string> dirs = testsupport::Subdirectories(kDir);
  for (const PackageTables& p : Started().Packages()) {
    EXPECT_TRUE(std::find(dirs.begin(), dirs.end(), p.package) != dirs.end())
        << "no rows of " << p.package << " in " << kDir;
  }
}

INSTANTIATE_TEST_SUITE_P(Packages, PackageGolden,
                         ::testing::ValuesIn(testsupport::Subdirectories(kDir)),
                         testsupport::PackageTestName);

}  // namespace
}  // namespace schema::startup
