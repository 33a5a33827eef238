// The start-up tables of an API package, built from its descriptors.
//
// For each schema file, in the package's file order: lookup maps of the enums
// that the manifest names, the file's message-, enum- and extension-info
// tables, a query-parameter filter for each binding that leaves request
// fields to the query string, one compiled route pattern per HTTP binding (a
// method's additional bindings right after its rule), and the permission
// tables of the services that the manifest names. Nothing reads them after
// start-up; they are what a gateway and a permission check would consult.
#pragma once

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/permission/permission.pb.h"
#include "core/error.h"
#include "schema/routes/pattern.h"
#include "schema/routes/query_filter.h"
#include "schema/startup/manifest.h"

namespace schema::startup {

// Number-to-name and name-to-number maps of one enum, one entry per value.
struct EnumLookup {
  std::string enum_name;  // "api.Order"
  std::map<int32_t, std::string> name_by_number;
  std::map<std::string, int32_t, std::less<>> number_by_name;
};

// One HTTP binding of a method.
struct Binding {
  std::string method;       // "/api.varn.VarnJobBroker/Poll"
  size_t index = 0;         // 0 for the rule, then its additional bindings from 1
  std::string http_method;  // "POST"; a custom binding's kind
  std::string path;         // "/varn/runners/{runner_id}:poll"
  std::string body;         // "*", a field name, or ""
};

struct Route {
  Binding binding;
  routes::Pattern pattern;
};

struct Filter {
  Binding binding;
  routes::QueryParameterFilter filter;
};

// Full method name to the permissions the method needs, keys in the order of
// the service's methods. An exempt method has its key and an empty list.
class MethodPermissionTable {
 public:
  using Permissions = std::vector<api::auth::permission::Permission>;

  void Add(std::string method, Permissions permissions);
  // The list of `method`; null when the table has no such key.
  const Permissions* Find(std::string_view method) const;
  const std::vector<std::pair<std::string, Permissions>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, Permissions>> entries_;
};

struct ServicePermissions {
  std::string service;  // "api.LabelEndpoint"
  MethodPermissionTable table;
};

struct FileTables {
  std::string path;  // "label.proto"
  std::vector<EnumLookup> enum_maps;
  // The file's info tables by full name ("api.Label"), in the order of
  // schema/file_tables.h: names, so that they need no built descriptors.
  std::vector<std::string> message_infos;
  std::vector<std::string> enum_infos;
  std::vector<std::string> extension_infos;
  std::vector<Filter> filters;
  std::vector<Route> routes;
  std::vector<ServicePermissions> permission_tables;
};

struct PackageTables {
  std::string package;
  std::vector<FileTables> files;  // in the package's file order
};

// The full method name: "/" service full name "/" method name.
std::string FullMethodName(const google::protobuf::MethodDescriptor* method);

// The HTTP bindings of `method`: its google.api.http rule, then the rule's
// additional bindings; none without the option. Fails on a rule without a
// path and on an additional binding that has bindings of its own.
core::Result<std::vector<Binding>> Bindings(const google::protobuf::MethodDescriptor* method);

// The fields that query binding must skip for `binding` of `method`, given
// the variables its pattern binds: none (nullopt) when the body is "*" or
// when the body field and the variables fill every field of the request;
// else the body field, then the variables in template order.
std::optional<std::vector<std::string>> FilteredFields(
    const google::protobuf::MethodDescriptor* method, const Binding& binding,
    std::span<const std::string> variables);

// The permissions of `method` for its service's table: empty when it is
// marked bypass_rbac or internal_only (or carries no permission), else a
// copy of each of its rbac permissions.
MethodPermissionTable::Permissions MethodPermissions(
    const google::protobuf::MethodDescriptor* method);

// The tables of one schema file. Fails when a binding's pattern does not
// compile (the error names the method).
core::Result<FileTables> BuildFileTables(const google::protobuf::FileDescriptor* file,
                                         const PackageManifest& manifest);

// `files` in the manifest's file order, by the rule that registration
// follows too (schema::InPackageFileOrder).
std::vector<const google::protobuf::FileDescriptor*> InFileOrder(
    std::span<const google::protobuf::FileDescriptor* const> files,
    const PackageManifest& manifest);

// The tables of every file of one package, in the manifest's file order.
core::Result<PackageTables> BuildPackageTables(
    const PackageManifest& manifest,
    std::span<const google::protobuf::FileDescriptor* const> files);

}  // namespace schema::startup
