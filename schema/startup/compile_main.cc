// schema_startup_compile OUT: derives the start-up tables of every API
// package from the descriptors of the schemas linked into this program (the
// same the runner links) and writes them to OUT as C++ constant data
// (compiled.h). OUT is left alone when it holds that text already, so that
// nothing recompiles for an unchanged schema. A template that does not
// compile is an error here, and the build stops.
#include <google/protobuf/descriptor.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "schema/registration.h"
#include "schema/startup/emit.h"
#include "schema/startup/manifest.h"
#include "schema/startup/tables.h"

namespace {

using schema::SchemaFile;
using namespace schema::startup;

int Die(const std::string& message) {
  std::fprintf(stderr, "schema_startup_compile: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Die("usage: schema_startup_compile OUT");
  const std::string out = argv[1];

  const schema::PackageFileOrder file_order = FileOrder();
  std::vector<SchemaFile> files = schema::GeneratedSchemaFiles();
  std::vector<SchemaFile> order;
  for (const std::string& path : schema::RegistrationOrder(files, file_order)) {
    for (const SchemaFile& f : files) {
      if (f.path == path) order.push_back(f);
    }
  }

  // The API packages in the order of their first file.
  std::vector<PackageTables> packages;
  for (const SchemaFile& f : order) {
    const PackageManifest* manifest = FindManifest(f.package);
    if (manifest == nullptr) continue;
    bool seen = false;
    for (const PackageTables& p : packages) seen = seen || p.package == f.package;
    if (seen) continue;
    std::vector<const google::protobuf::FileDescriptor*> descriptors;
    for (const SchemaFile& g : order) {
      if (g.package == f.package)
        descriptors.push_back(
            google::protobuf::DescriptorPool::generated_pool()->FindFileByName(g.path));
    }
    auto tables = BuildPackageTables(*manifest, descriptors);
    if (!tables) return Die(f.package + ": " + tables.error().Message());
    packages.push_back(std::move(*tables));
  }

  const std::string text = EmitCompiled(order, packages);
  std::ifstream existing(out, std::ios::binary);
  std::stringstream old;
  old << existing.rdbuf();
  if (existing && old.str() == text) return 0;
  existing.close();
  std::ofstream written(out, std::ios::binary | std::ios::trunc);
  written << text;
  written.close();
  if (!written) return Die("cannot write " + out);
  return 0;
}
