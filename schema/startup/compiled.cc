/*
 * Turns the constant tables made at build time into the start-up tables that own their data.
 * LoadPackage converts file by file through the Load overloads, each of which handles one kind of
 * entry. Route programs go through routes::Compile once more on the way, the one step here that
 * reports an error. CheckPackage runs that same step alone and builds no tables.
 */
#include "schema/startup/compiled.h"

#include <string>
#include <vector>

namespace schema::startup {

namespace {

template <class T>
std::vector<std::string> Strings(std::span<const T> texts) {
  return {texts.begin(), texts.end()};
}

Binding Load(const CompiledBinding& b) {
  return {std::string(b.method), b.index, std::string(b.http_method), std::string(b.path),
          std::string(b.body)};
}

EnumLookup Load(const CompiledEnumMaps& e) {
  EnumLookup out{std::string(e.enum_name), {}, {}};
  for (const CompiledEnumValue& v : e.values) {
    // try_emplace keeps the first entry, which matters for enums with aliases: for A = 1 and B = 1
    // the number 1 gives A, while both names give 1.
    out.name_by_number.try_emplace(v.number, v.name);
    out.number_by_name.try_emplace(std::string(v.name), v.number);
  }
  return out;
}

ServicePermissions Load(const CompiledPermissionTable& t) {
  ServicePermissions out{std::string(t.service), {}};
  for (const CompiledPermissionEntry& e : t.entries) {
    MethodPermissionTable::Permissions list;
    for (const CompiledPermission& p : e.permissions) {
      auto& made = list.emplace_back();
      made.set_action(static_cast<api::auth::permission::PermissionAction>(p.action));
      made.set_type(static_cast<api::auth::permission::ApiType>(p.type));
    }
    // Also reached with an empty list, so a method without permissions still gets its entry.
    out.table.Add(std::string(e.method), std::move(list));
  }
  return out;
}

routes::PatternInput Input(const CompiledRoute& r) {
  return {r.version, {r.ops.begin(), r.ops.end()}, Strings(r.pool), std::string(r.verb)};
}

core::Result<FileTables> Load(const CompiledFile& f) {
  FileTables t;
  t.path = std::string(f.path);
  for (const CompiledEnumMaps& e : f.enum_maps) t.enum_maps.push_back(Load(e));
  t.message_infos = Strings(f.message_infos);
  t.enum_infos = Strings(f.enum_infos);
  t.extension_infos = Strings(f.extension_infos);
  for (const CompiledFilter& c : f.filters) {
    t.filters.push_back(
        {Load(c.binding), routes::QueryParameterFilter::FromParts(
                              Strings(c.fields), c.codes, {c.base.begin(), c.base.end()},
                              {c.check.begin(), c.check.end()})});
  }
  for (const CompiledRoute& r : f.routes) {
    // The compiler checks the program again; what the build made is not
    // taken on trust.
    auto pattern = routes::Compile(Input(r));
    // The first bad route gives up the whole file, with the method name added to tell which route
    // it was.
    if (!pattern) return core::Fail(core::Wrap(pattern.error(), r.binding.method));
    t.routes.push_back({Load(r.binding), std::move(*pattern)});
  }
  for (const CompiledPermissionTable& p : f.permission_tables) {
    t.permission_tables.push_back(Load(p));
  }
  return t;
}

}  // namespace

// Stops at the first route that does not compile and names its method; a package without routes is
// ok.
core::Status CheckPackage(const CompiledPackage& package) {
  for (const CompiledFile& f : package.files) {
    for (const CompiledRoute& r : f.routes) {
      if (auto pattern = routes::Compile(Input(r)); !pattern) {
        return core::Fail(core::Wrap(pattern.error(), r.binding.method));
      }
    }
  }
  return core::Ok();
}

// Keeps the order of the files. One failing file fails the package, and its error already names
// the method, so it is passed on as it is.
core::Result<PackageTables> LoadPackage(const CompiledPackage& package) {
  PackageTables out{std::string(package.package), {}};
  for (const CompiledFile& f : package.files) {
    auto t = Load(f);
    if (!t) return core::Fail(t.error());
    out.files.push_back(std::move(*t));
  }
  return out;
}

}  // namespace schema::startup
