// Start-up registration of every schema file linked into the program.
//
// The generated code announces its files to the protobuf runtime before main;
// a file is built into the generated pool the first time something asks for
// it. Registration takes every file in a fixed order: schema packages each
// after the packages they import, and within a package the files in the
// package's file order, each after the same-package files it imports.
// RegisterInOrder (the program's start-up) takes that order as the build
// computed it and leaves building to first use; RegisterSchemas computes it
// and builds every file now.
// After either has run, every file, message, enum, extension and service is
// found in the generated pool under its path or full name.
#pragma once

#include <google/protobuf/descriptor.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace schema {

// One schema file as the registration order sees it.
struct SchemaFile {
  std::string path;                  // "auth/permission/permission.proto"
  std::string package;               // "api.auth.permission"
  std::vector<std::string> imports;  // paths, in the file's import order
};

// A schema file and its package, as constant data.
struct SchemaFileRef {
  std::string_view path;
  std::string_view package;
};

// The files of a package that come first, in this order; the package's
// other files follow by path. Empty (or no function at all): all by path.
// One list serves both the file start-ups and the package's start-up tables.
using PackageFileOrder = std::function<std::span<const std::string_view>(std::string_view package)>;

// `paths` (the files of one package) in the package's file order: those that
// `leading` names, in its order, then the others by path. A name in
// `leading` that `paths` lacks changes nothing.
std::vector<std::string> InPackageFileOrder(std::vector<std::string> paths,
                                            std::span<const std::string_view> leading);

// The registration order of `files`: packages in dependency order (ties
// broken by the system's package start-up order, then by name; a cycle
// between packages is broken the same way), within a package the files in
// the package's file order, each preceded by the same-package files it
// imports (in import order).
std::vector<std::string> RegistrationOrder(const std::vector<SchemaFile>& files,
                                           const PackageFileOrder& file_order = {});

// True when the system's package start-up order puts package `a` before
// package `b` (packages it does not list come last, by name).
bool EarlierPackage(std::string_view a, std::string_view b);

// Every schema file of the generated pool, with its package and imports.
std::vector<SchemaFile> GeneratedSchemaFiles();

// Runs once per package, before the first file of that package is registered,
// with the package's files in the package's file order: the place for a
// package's own start-up tables.
using PackageStartup =
    std::function<void(std::string_view package, std::span<const std::string> files)>;

// Registers every file of the generated pool in RegistrationOrder with
// `file_order`, running `startup` (when given) once per package first.
// Returns the files registered by this call, in order: a second call
// registers nothing and returns none.
std::vector<std::string> RegisterSchemas(const PackageStartup& startup = {},
                                         const PackageFileOrder& file_order = {});

// Registers the files of `order` (every schema file, in registration order,
// as the build computed it with RegistrationOrder) that are not registered
// yet, running `startup` once per package before its first file. Builds no
// descriptors: the generated code has announced every file to the protobuf
// runtime before main, and the runtime builds a file, its imports first, the
// first time anything asks for it. Returns the files registered by this call.
std::vector<std::string> RegisterInOrder(std::span<const SchemaFileRef> order,
                                         const std::function<void(std::string_view)>& startup);

// The start-up of one file: registers the same-package files it imports, then
// the file itself. False, and nothing done, when the file was registered
// already or is unknown.
bool RegisterFile(std::string_view path);

// Every file registered so far, in registration order.
std::vector<std::string> RegisteredFiles();

// The descriptor handle of a registered file (built now if nothing has asked
// for it yet); null before its registration.
const google::protobuf::FileDescriptor* RegisteredFile(std::string_view path);

}  // namespace schema
