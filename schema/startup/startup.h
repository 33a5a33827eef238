// The start-up of the schema packages, before any command runs.
//
// Startup registers every schema file (schema/registration.h) and, just
// before each API package registers its first file, checks that package's
// start-up tables and puts them in the process-wide store. Both follow the
// package's file order from its manifest entry; the build derived the order
// and the tables from the descriptors (compiled.h), so start-up builds none.
// A route pattern that does not compile ends the process: "Pattern
// initialization failed: %v" as a fatal line on standard error, exit status
// 1. Once start-up has run the store does not change; nothing in the program
// reads it, tests do. Other libraries' start-up (the structured logging
// library's) runs at its own place in the package order (StartupHook).
//
// The golden start-up rows of every package (files, registration order,
// routes, filters, permission tables, enum maps) are in testdata/<package>/;
// testdata/README.md names the files and their columns.
#pragma once

#include <google/protobuf/descriptor.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "schema/startup/compiled.h"
#include "schema/startup/manifest.h"
#include "schema/startup/tables.h"

namespace schema::startup {

// Start-up work of a library outside the schemas that has its own place in
// the package order: `run` runs once, just before the first package that the
// system's package order puts after `after` starts, or at the end when no
// such package is linked. It depends on the order, not on whether `after`
// itself is linked.
struct StartupHook {
  std::string after;
  std::function<void()> run;
};

// Runs hooks at their places while packages start in order: BeforePackage
// ahead of each package's start-up, Finish at the end.
class HookRunner {
 public:
  explicit HookRunner(std::span<const StartupHook> hooks);
  void BeforePackage(std::string_view package);
  void Finish();

 private:
  std::span<const StartupHook> hooks_;
  std::vector<bool> ran_;
};

// Registers the schemas and checks and stores every API package's tables
// from the program's compiled start-up (compiled.h), with the hooks at their
// places, once; later calls return at once. Runs on the start-up thread before any
// other starts.
void Startup(std::span<const StartupHook> hooks = {});

// What Startup does, from `compiled` (constant data, kept by the store) in
// place of the program's own: registers what is not registered yet in its
// order and stores the tables of the packages that the store does not hold
// yet.
void StartupFrom(const CompiledStartup& compiled, std::span<const StartupHook> hooks = {});

// The start-up that derives the tables from the descriptors, with
// `manifests` in place of every package's entry: for tests of the start-up
// itself. Registers what is not registered yet (building every descriptor)
// and builds the tables of the packages that the store does not hold yet.
void StartupWith(std::span<const PackageManifest> manifests,
                 std::span<const StartupHook> hooks = {});

// The tables that start-up built, read-only. A package started from its
// compiled tables is held as that constant data until something first reads
// the store, which then makes the in-memory form of every package held so.
class Store {
 public:
  std::span<const PackageTables> Packages() const { return Loaded(); }
  const PackageTables* Package(std::string_view package) const;
  const FileTables* File(std::string_view path) const;
  // By full method name ("/api.LabelEndpoint/ListLabels") and binding index.
  const Route* FindRoute(std::string_view method, size_t binding = 0) const;
  const Filter* FindFilter(std::string_view method, size_t binding = 0) const;
  // By full service name ("api.LabelEndpoint").
  const MethodPermissionTable* FindPermissionTable(std::string_view service) const;
  // By full enum name ("api.Order").
  const EnumLookup* FindEnumMaps(std::string_view enum_name) const;

 private:
  friend void StartPackage(const PackageManifest&,
                           std::span<const google::protobuf::FileDescriptor* const>);
  friend void StartCompiledPackage(const CompiledPackage&);
  friend bool Started(std::string_view package);
  // Makes the in-memory form of the packages held as constant data, then
  // hands out every package, to read without the lock: nothing changes them
  // once start-up has ended. Out of the analysis for that.
  const std::vector<PackageTables>& Loaded() const NO_THREAD_SAFETY_ANALYSIS;
  bool Holds(std::string_view package) const EXCLUDES(mu_);
  void Add(PackageTables tables) EXCLUDES(mu_);
  void Add(const CompiledPackage& package) EXCLUDES(mu_);

  mutable core::Mutex mu_;
  // In start-up order: the packages in memory, then those not read yet.
  mutable std::vector<PackageTables> packages_ GUARDED_BY(mu_);
  mutable std::vector<const CompiledPackage*> pending_ GUARDED_BY(mu_);
};

// True once the store holds `package`, in memory or not; reads nothing.
bool Started(std::string_view package);

const Store& Tables();

// One package's start-up: builds its tables from `files` into the store, or
// ends the process when a pattern does not compile.
void StartPackage(const PackageManifest& manifest,
                  std::span<const google::protobuf::FileDescriptor* const> files);

// The same from the package's compiled tables (constant data, which the
// store keeps and turns into tables when first read): ends the process when
// the route compiler rejects one of its programs.
void StartCompiledPackage(const CompiledPackage& package);

// The end of a start-up whose pattern did not compile.
[[noreturn]] void PatternInitializationFailed(const core::Error& err);

}  // namespace schema::startup
