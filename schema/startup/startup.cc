#include "schema/startup/startup.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "schema/registration.h"

namespace schema::startup {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

namespace {

Store& TheStore() {
  static auto* store = new Store();  // never destroyed: read until the process ends
  return *store;
}

std::vector<const FileDescriptor*> Descriptors(std::span<const std::string> paths) {
  std::vector<const FileDescriptor*> out;
  for (const std::string& path : paths) {
    if (const auto* f = DescriptorPool::generated_pool()->FindFileByName(path)) out.push_back(f);
  }
  return out;
}

void StartNamedPackage(std::span<const PackageManifest> manifests, std::string_view package,
                       std::span<const std::string> paths) {
  const PackageManifest* manifest = FindManifest(package, manifests);
  if (manifest == nullptr || Started(package)) return;
  StartPackage(*manifest, Descriptors(paths));
}

}  // namespace

const std::vector<PackageTables>& Store::Loaded() const {
  core::MutexLock lock(mu_);
  for (const CompiledPackage* compiled : pending_) {
    // Checked when it started; only a changed binary could fail here.
    auto tables = LoadPackage(*compiled);
    if (!tables) PatternInitializationFailed(tables.error());
    packages_.push_back(std::move(*tables));
  }
  pending_.clear();
  return packages_;
}

bool Store::Holds(std::string_view package) const {
  core::MutexLock lock(mu_);
  for (const auto& p : packages_) {
    if (p.package == package) return true;
  }
  for (const CompiledPackage* p : pending_) {
    if (p->package == package) return true;
  }
  return false;
}

void Store::Add(PackageTables tables) {
  Loaded();  // those started earlier stay ahead of it
  core::MutexLock lock(mu_);
  packages_.push_back(std::move(tables));
}

void Store::Add(const CompiledPackage& package) {
  core::MutexLock lock(mu_);
  pending_.push_back(&package);
}

bool Started(std::string_view package) { return TheStore().Holds(package); }

const PackageTables* Store::Package(std::string_view package) const {
  for (const auto& p : Loaded()) {
    if (p.package == package) return &p;
  }
  return nullptr;
}

namespace {

// The first element of `list` in any file of `packages` that `match` accepts.
template <class T, class Match>
const T* FirstInFiles(const std::vector<PackageTables>& packages, std::vector<T> FileTables::*list,
                      Match match) {
  for (const auto& p : packages) {
    for (const auto& f : p.files) {
      for (const T& item : f.*list) {
        if (match(item)) return &item;
      }
    }
  }
  return nullptr;
}

}  // namespace

const FileTables* Store::File(std::string_view path) const {
  for (const auto& p : Loaded()) {
    for (const auto& f : p.files) {
      if (f.path == path) return &f;
    }
  }
  return nullptr;
}

const Route* Store::FindRoute(std::string_view method, size_t binding) const {
  return FirstInFiles(Loaded(), &FileTables::routes, [&](const Route& r) {
    return r.binding.method == method && r.binding.index == binding;
  });
}

const Filter* Store::FindFilter(std::string_view method, size_t binding) const {
  return FirstInFiles(Loaded(), &FileTables::filters, [&](const Filter& f) {
    return f.binding.method == method && f.binding.index == binding;
  });
}

const MethodPermissionTable* Store::FindPermissionTable(std::string_view service) const {
  const auto* found =
      FirstInFiles(Loaded(), &FileTables::permission_tables,
                   [&](const ServicePermissions& t) { return t.service == service; });
  return found == nullptr ? nullptr : &found->table;
}

const EnumLookup* Store::FindEnumMaps(std::string_view enum_name) const {
  return FirstInFiles(Loaded(), &FileTables::enum_maps,
                      [&](const EnumLookup& e) { return e.enum_name == enum_name; });
}

const Store& Tables() { return TheStore(); }

void StartPackage(const PackageManifest& manifest, std::span<const FileDescriptor* const> files) {
  auto tables = BuildPackageTables(manifest, files);
  if (!tables) PatternInitializationFailed(tables.error());
  TheStore().Add(std::move(*tables));
}

void PatternInitializationFailed(const core::Error& err) {
  // The fatal line of the RPC runtime's logger: local date and time, the
  // severity, the message.
  const std::time_t now = std::chrono::system_clock::to_time_t(core::RealClock().WallNow());
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s FATAL: Pattern initialization failed: %s\n", stamp,
               err.Message().c_str());
  std::fflush(stderr);
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): the one fatal end, met at start-up
}

HookRunner::HookRunner(std::span<const StartupHook> hooks)
    : hooks_(hooks), ran_(hooks.size(), false) {}

void HookRunner::BeforePackage(std::string_view package) {
  for (size_t i = 0; i < hooks_.size(); ++i) {
    if (!ran_[i] && EarlierPackage(hooks_[i].after, package)) {
      ran_[i] = true;
      hooks_[i].run();
    }
  }
}

void HookRunner::Finish() {
  for (size_t i = 0; i < hooks_.size(); ++i) {
    if (!ran_[i]) {
      ran_[i] = true;
      hooks_[i].run();
    }
  }
}

void StartupWith(std::span<const PackageManifest> manifests, std::span<const StartupHook> hooks) {
  // The one list of each package's file order, for its registration here and
  // for its tables in StartPackage.
  const PackageFileOrder file_order = FileOrder(manifests);
  HookRunner hooked(hooks);
  RegisterSchemas(
      [manifests, &hooked](std::string_view package, std::span<const std::string> paths) {
        hooked.BeforePackage(package);
        StartNamedPackage(manifests, package, paths);
      },
      file_order);
  // Schemas registered earlier without this start-up (a test that
  // registered first) still get their tables, in registration order.
  std::vector<std::string> package_files;
  std::string package;
  auto flush = [&] {
    if (!package.empty()) StartNamedPackage(manifests, package, package_files);
    package_files.clear();
  };
  for (const std::string& path : RegisteredFiles()) {
    const auto* file = RegisteredFile(path);
    if (file == nullptr) continue;
    if (file->package() != package) {
      flush();
      package = file->package();
    }
    package_files.push_back(path);
  }
  flush();
  hooked.Finish();  // those whose place no linked package reached
}

void StartCompiledPackage(const CompiledPackage& package) {
  // Every program is checked now; the in-memory tables wait for a reader,
  // and nothing in the program reads them.
  if (auto checked = CheckPackage(package); !checked) PatternInitializationFailed(checked.error());
  TheStore().Add(package);
}

void StartupFrom(const CompiledStartup& compiled, std::span<const StartupHook> hooks) {
  auto start = [&compiled](std::string_view package) {
    if (Started(package)) return;
    for (const CompiledPackage& p : compiled.packages) {
      if (p.package == package) StartCompiledPackage(p);
    }
  };
  HookRunner hooked(hooks);
  RegisterInOrder(compiled.registration_order, [&](std::string_view package) {
    hooked.BeforePackage(package);
    start(package);
  });
  // Packages whose files were all registered earlier without this start-up
  // (a test that registered first) still get their tables.
  for (const CompiledPackage& p : compiled.packages) start(p.package);
  hooked.Finish();  // those whose place no linked package reached
}

void Startup(std::span<const StartupHook> hooks) {
  static std::once_flag once;
  std::call_once(once, [hooks] { StartupFrom(Compiled(), hooks); });
}

}  // namespace schema::startup
