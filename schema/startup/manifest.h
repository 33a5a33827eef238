// What the schemas alone do not say about a package's start-up tables.
//
// Route patterns, query-parameter filters and the contents of permission
// tables follow from the descriptors. Three things do not: the package's file
// order (in which it builds its files' tables and then registers the files),
// which of its services get a permission table, and which of its enums get
// lookup maps. Each API package states them here, as data; a package without
// an entry is not an API package (the published google and OpenAPI schemas),
// builds no tables and registers its files by path.
#pragma once

#include <span>
#include <string_view>

#include "schema/registration.h"

namespace schema::startup {

struct PackageManifest {
  std::string_view package;
  // The package's file order: these files first, in this order, then its
  // other files by path; empty: all by path. Table building follows it, and
  // so does registration (each file after the same-package files it imports).
  std::span<const std::string_view> file_order;
  // Full names of the services that get a method-permission table.
  std::span<const std::string_view> permission_tables;
  // Full names of the enums that get lookup maps.
  std::span<const std::string_view> enum_maps;
};

// Every API package's entry.
std::span<const PackageManifest> Manifests();

// The entry of `package` in `manifests` (every API package's when not
// given); null when it has none.
const PackageManifest* FindManifest(std::string_view package,
                                    std::span<const PackageManifest> manifests = Manifests());

// Each package's file order as `manifests` states it (empty for a package
// without an entry): the one list that registration and table building
// both follow.
schema::PackageFileOrder FileOrder(std::span<const PackageManifest> manifests = Manifests());

}  // namespace schema::startup
