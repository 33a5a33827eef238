#include "schema/registration.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "core/mutex.h"
#include "schema/file_tables.h"

namespace schema {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// The start-up order of the system's schema packages where their imports
// leave a choice. Packages not listed come after these, by name.
constexpr std::string_view kPackageOrder[] = {
    "google.protobuf",
    "google.api",
    "grpc.gateway.protoc_gen_openapiv2.options",
    "api.annotations.enumannos",
    "api.auth.permission",
    "api.annotations",
    "api.scm.commit",
    "api.log",
    "api.version",
    "api.scm.event",
    "api",
    "api.keystore",
    "api.auth",
    "api.pipeline",
    "api.service",
    "api.search",
    "api.varn",
};

std::tuple<size_t, std::string_view> PackageRank(std::string_view package) {
  const auto* it = std::find(std::begin(kPackageOrder), std::end(kPackageOrder), package);
  return {static_cast<size_t>(it - std::begin(kPackageOrder)), package};
}

std::span<const std::string_view> Leading(const PackageFileOrder& file_order,
                                          std::string_view package) {
  if (!file_order) return {};
  return file_order(package);
}

// Each package's files, in the package's file order.
std::map<std::string, std::vector<std::string>, std::less<>> FilesByPackage(
    const std::vector<SchemaFile>& files, const PackageFileOrder& file_order) {
  std::map<std::string, std::vector<std::string>, std::less<>> by_package;
  for (const auto& f : files) by_package[f.package].push_back(f.path);
  for (auto& [package, paths] : by_package) {
    paths = InPackageFileOrder(std::move(paths), Leading(file_order, package));
  }
  return by_package;
}

// A file's package and imports, read from the file as the generated pool
// builds it. Every file is built at start-up anyway, and reading the built
// file is much cheaper than parsing its serialized descriptor again each
// time the order or a same-package import asks for it.
std::optional<SchemaFile> LoadSchemaFile(const std::string& path) {
  const FileDescriptor* built = DescriptorPool::generated_pool()->FindFileByName(path);
  if (built == nullptr) return std::nullopt;
  SchemaFile file{built->name(), built->package(), {}};
  for (int i = 0; i < built->dependency_count(); ++i) {
    file.imports.push_back(built->dependency(i)->name());
  }
  return file;
}

// What start-up has done so far. Start-up runs on one thread before anything
// else; the lock only keeps later readers honest. It is recursive because a
// package start-up may itself register files.
class Registry {
 public:
  std::vector<std::string> RegisterAll(const PackageStartup& startup,
                                       const PackageFileOrder& file_order) {
    core::RecursiveMutexLock lock(mu_);
    std::vector<SchemaFile> files = GeneratedSchemaFiles();
    auto by_package = FilesByPackage(files, file_order);

    const size_t before = order_.size();
    for (const std::string& path : RegistrationOrder(files, file_order)) {
      const auto info = LoadSchemaFile(path);
      if (!info) continue;
      if (started_packages_.insert(info->package).second && startup) {
        startup(info->package, by_package[info->package]);
      }
      Register(path);
    }
    return {order_.begin() + static_cast<std::ptrdiff_t>(before), order_.end()};
  }

  bool Register(std::string_view path) {
    core::RecursiveMutexLock lock(mu_);
    if (handles_.contains(path)) return false;
    const auto info = LoadSchemaFile(std::string(path));
    if (!info) return false;
    for (const auto& import : info->imports) {
      const auto dep = LoadSchemaFile(import);
      if (dep && dep->package == info->package) Register(import);
    }
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(info->path);
    // Bind the generated types to their reflection data now rather than on
    // first use by some request.
    for (const auto* message : MessageInfos(file)) {
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(message);
    }
    handles_.emplace(info->path, file);
    order_.push_back(info->path);
    return true;
  }

  std::vector<std::string> RegisterInOrder(std::span<const SchemaFileRef> order,
                                           const std::function<void(std::string_view)>& startup) {
    core::RecursiveMutexLock lock(mu_);
    const size_t before = order_.size();
    for (const SchemaFileRef& f : order) {
      if (handles_.contains(f.path)) continue;
      if (started_packages_.emplace(f.package).second && startup) startup(f.package);
      // Built on first use (Handle), by the runtime, its imports first.
      handles_.emplace(f.path, nullptr);
      order_.emplace_back(f.path);
    }
    return {order_.begin() + static_cast<std::ptrdiff_t>(before), order_.end()};
  }

  std::vector<std::string> Order() {
    core::RecursiveMutexLock lock(mu_);
    return order_;
  }

  const FileDescriptor* Handle(std::string_view path) {
    core::RecursiveMutexLock lock(mu_);
    auto it = handles_.find(path);
    if (it == handles_.end()) return nullptr;
    if (it->second == nullptr) {
      it->second = DescriptorPool::generated_pool()->FindFileByName(it->first);
    }
    return it->second;
  }

 private:
  core::RecursiveMutex mu_;
  std::map<std::string, const FileDescriptor*, std::less<>> handles_ GUARDED_BY(mu_);
  std::vector<std::string> order_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> started_packages_ GUARDED_BY(mu_);
};

Registry& TheRegistry() {
  static auto* registry = new Registry();  // never destroyed: handles live until exit
  return *registry;
}

}  // namespace

bool EarlierPackage(std::string_view a, std::string_view b) {
  return PackageRank(a) < PackageRank(b);
}

std::vector<std::string> InPackageFileOrder(std::vector<std::string> paths,
                                            std::span<const std::string_view> leading) {
  auto rank = [&](const std::string& path) {
    return std::pair(
        static_cast<size_t>(std::find(leading.begin(), leading.end(), path) - leading.begin()),
        std::string_view(path));
  };
  std::sort(paths.begin(), paths.end(),
            [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  return paths;
}

std::vector<std::string> RegistrationOrder(const std::vector<SchemaFile>& files,
                                           const PackageFileOrder& file_order) {
  std::map<std::string, const SchemaFile*, std::less<>> by_path;
  for (const auto& f : files) by_path[f.path] = &f;
  const auto by_package = FilesByPackage(files, file_order);

  // Packages that each package imports from.
  std::map<std::string, std::set<std::string>, std::less<>> needs;
  for (const auto& f : files) {
    auto& own = needs[f.package];
    for (const auto& import : f.imports) {
      auto it = by_path.find(import);
      if (it != by_path.end() && it->second->package != f.package) {
        own.insert(it->second->package);
      }
    }
  }

  std::vector<std::string> package_order;
  std::set<std::string, std::less<>> done;
  while (package_order.size() < by_package.size()) {
    std::string next;
    bool ready_found = false;
    for (const auto& [package, deps] : needs) {
      if (done.contains(package)) continue;
      const bool ready = std::all_of(deps.begin(), deps.end(),
                                     [&](const std::string& d) { return done.contains(d); });
      if (ready && (!ready_found || EarlierPackage(package, next))) {
        next = package;
        ready_found = true;
      }
    }
    if (!ready_found) {
      // A cycle between packages: take the earliest of the rest; the runtime
      // still builds each file's imports before the file.
      for (const auto& [package, deps] : needs) {
        if (!done.contains(package) && (next.empty() || EarlierPackage(package, next))) {
          next = package;
        }
      }
    }
    done.insert(next);
    package_order.push_back(next);
  }

  std::vector<std::string> order;
  std::set<std::string, std::less<>> placed;
  std::function<void(const SchemaFile&)> place = [&](const SchemaFile& f) {
    if (!placed.insert(f.path).second) return;
    for (const auto& import : f.imports) {
      auto it = by_path.find(import);
      if (it != by_path.end() && it->second->package == f.package) place(*it->second);
    }
    order.push_back(f.path);
  };
  for (const auto& package : package_order) {
    for (const std::string& path : by_package.at(package)) place(*by_path.at(path));
  }
  return order;
}

std::vector<SchemaFile> GeneratedSchemaFiles() {
  std::vector<std::string> names;
  DescriptorPool::internal_generated_database()->FindAllFileNames(&names);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<SchemaFile> files;
  for (const auto& name : names) {
    if (auto f = LoadSchemaFile(name)) {
      files.push_back(std::move(*f));
    } else {
      // Only a broken build gets here: the generated code announced a file
      // that the runtime cannot build.
      std::fprintf(stderr, "schema: cannot build %s\n", name.c_str());
    }
  }
  return files;
}

std::vector<std::string> RegisterSchemas(const PackageStartup& startup,
                                         const PackageFileOrder& file_order) {
  return TheRegistry().RegisterAll(startup, file_order);
}

std::vector<std::string> RegisterInOrder(std::span<const SchemaFileRef> order,
                                         const std::function<void(std::string_view)>& startup) {
  return TheRegistry().RegisterInOrder(order, startup);
}

bool RegisterFile(std::string_view path) { return TheRegistry().Register(path); }

std::vector<std::string> RegisteredFiles() { return TheRegistry().Order(); }

const FileDescriptor* RegisteredFile(std::string_view path) { return TheRegistry().Handle(path); }

}  // namespace schema
