// What the schemas alone do not say about a package's start-up tables.
//
// Route patterns, query-parameter filters and the contents of permission
// tables follow from the descriptors. Three things do not: the order in which
// a package builds its files' tables, which of its services get a permission
// table, and which of its enums get lookup maps. Each API package states them
// here, as data; a package without an entry is not an API package (the
// published google and OpenAPI schemas) and builds no tables.
#pragma once

#include <span>
#include <string_view>

namespace schema::startup {

struct PackageManifest {
  std::string_view package;
  // Files whose tables come first, in this order; the package's other files
  // follow by path. Empty: all by path.
  std::span<const std::string_view> file_order;
  // Full names of the services that get a method-permission table.
  std::span<const std::string_view> permission_tables;
  // Full names of the enums that get lookup maps.
  std::span<const std::string_view> enum_maps;
};

// Every API package's entry.
std::span<const PackageManifest> Manifests();

// The entry of `package`; null when it has none.
const PackageManifest* FindManifest(std::string_view package);

}  // namespace schema::startup
