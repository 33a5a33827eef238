// The start-up tables of the API packages as constant data, made when the
// program is built.
//
// Deriving the tables means building the descriptors of every schema file,
// and that is most of what a command would pay before it runs. So the build
// runs the derivation once (schema_startup_compile, over the same schemas the
// program links) and emits its result here: the registration order of every
// schema file, and per package its files' info tables by name, enum maps,
// query-parameter filters, route programs and permission tables. A template
// that does not compile fails the build. At start-up each route program goes
// through the route compiler again, which checks it, without a single
// descriptor being built; the protobuf runtime builds a file's descriptors
// the first time something asks for them. The constant data stays the
// tables for the life of the process; their in-memory form (tables.h) is
// made from it when something first reads the store.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.h"
#include "schema/registration.h"
#include "schema/startup/tables.h"

namespace schema::startup {

struct CompiledBinding {
  std::string_view method;  // "/api.varn.VarnJobBroker/Poll"
  uint32_t index = 0;
  std::string_view http_method;
  std::string_view path;
  std::string_view body;
};

struct CompiledRoute {
  CompiledBinding binding;
  int version = 1;
  std::span<const int> ops;
  std::span<const std::string_view> pool;
  std::string_view verb;
};

struct CompiledFilter {
  CompiledBinding binding;
  std::span<const std::string_view> fields;  // in code order of the set
  std::span<const std::string_view> codes;   // the encoding: name of code 0, 1, ...
  std::span<const int> base;
  std::span<const int> check;
};

struct CompiledPermission {
  int32_t action = 0;
  int32_t type = 0;
};

struct CompiledPermissionEntry {
  std::string_view method;
  std::span<const CompiledPermission> permissions;
};

struct CompiledPermissionTable {
  std::string_view service;
  std::span<const CompiledPermissionEntry> entries;
};

struct CompiledEnumValue {
  std::string_view name;
  int32_t number = 0;
};

struct CompiledEnumMaps {
  std::string_view enum_name;
  // Each number's first name, then the names that alias a number.
  std::span<const CompiledEnumValue> values;
};

struct CompiledFile {
  std::string_view path;
  std::span<const CompiledEnumMaps> enum_maps;
  std::span<const std::string_view> message_infos;
  std::span<const std::string_view> enum_infos;
  std::span<const std::string_view> extension_infos;
  std::span<const CompiledFilter> filters;
  std::span<const CompiledRoute> routes;
  std::span<const CompiledPermissionTable> permission_tables;
};

struct CompiledPackage {
  std::string_view package;
  std::span<const CompiledFile> files;  // in the package's file order
};

struct CompiledStartup {
  // Every schema file of the program, in registration order.
  std::span<const SchemaFileRef> registration_order;
  // The API packages, in start-up order.
  std::span<const CompiledPackage> packages;
};

// The program's own, emitted by the build.
const CompiledStartup& Compiled();

// Checks the package's constant data as start-up does: each route program
// through the route compiler, the result dropped. Fails, naming the method,
// when one is rejected.
core::Status CheckPackage(const CompiledPackage& package);

// The package's tables from its constant data: each route program compiled
// (and so checked) again. Fails, naming the method, when one is rejected.
core::Result<PackageTables> LoadPackage(const CompiledPackage& package);

}  // namespace schema::startup
