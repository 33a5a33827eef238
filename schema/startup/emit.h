// The C++ source of the compiled start-up tables (compiled.h), written by the
// build from the tables that the descriptors give.
#pragma once

#include <span>
#include <string>

#include "schema/registration.h"
#include "schema/startup/tables.h"

namespace schema::startup {

// A translation unit that defines Compiled() with `registration_order` (every
// schema file, in order) and `packages` (in start-up order) as constant data.
std::string EmitCompiled(std::span<const SchemaFile> registration_order,
                         std::span<const PackageTables> packages);

}  // namespace schema::startup
