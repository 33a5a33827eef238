/*
 * Turns start-up tables into C++ source text, working from the innermost lists outward. Each
 * non-empty list becomes a named constexpr array, and the enclosing row refers to it by that name,
 * so a package row leads through file rows down to texts and numbers. One emitter collects the
 * declarations of a whole run, which keeps the names unique and puts an inner array ahead of the
 * one that uses it. Rows are positional initialisers, so their order has to match the fields of
 * the structs in compiled.h.
 */
#include "schema/startup/emit.h"

#include <cstdio>
#include <functional>
#include <span>
#include <vector>

namespace schema::startup {
namespace {

// A text as a C++ string literal: printable ASCII but quote and backslash
// as it is, everything else as a three-digit octal escape, which cannot run
// into the character after it.
std::string Literal(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, a byte above 0x7f would be negative and print as a long octal number.
    // As unsigned, 0xc3 gives \303.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7f && ch != '"' && ch != '\\') {
      out += ch;
    } else {
      // Room for the backslash, three digits and the closing null; the largest byte, 255, gives
      // \377 and fits exactly.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
      out += escaped;
    }
  }
  return out + "\"";
}

// Named constant arrays, each declared before the first array that refers to
// it; an empty list is an empty span and needs none.
class Emitter {
 public:
  // Writes one array and returns its name, or "{}" for an empty list, since C++ has no arrays of
  // length zero. The item callback may call back into the emitter for nested lists.
  template <class T>
  std::string Array(const char* type, std::span<const T> items,
                    const std::function<std::string(const T&)>& item) {
    if (items.empty()) return "{}";
    // The number is taken before the items are rendered, so an outer k0 may be declared after its
    // inner k1. Names show who asked first, not the order of declaration.
    const std::string name = "k" + std::to_string(next_++);
    std::string body;
    // The rows gather in a local text because a nested call appends its own finished declaration
    // to decls_ meanwhile. Appending rows there directly would put that declaration in the middle
    // of this one.
    for (const T& i : items) body += "    " + item(i) + ",\n";
    decls_ += "constexpr " + std::string(type) + " " + name + "[] = {\n" + body + "};\n";
    return name;
  }

  std::string Texts(const std::vector<std::string>& texts) {
    // The element type is spelled out because it cannot be deduced from a vector or a lambda.
    return Array<std::string>("std::string_view", texts,
                              [](const std::string& t) { return Literal(t); });
  }

  std::string Numbers(const std::vector<int>& numbers) {
    return Array<int>("int", numbers, [](const int& n) { return std::to_string(n); });
  }

  const std::string& Declarations() const { return decls_; }

 private:
  size_t next_ = 0;
  std::string decls_;
};

// The last three texts have the same type, so swapping two of them would still compile and give
// wrong tables.
std::string BindingText(const Binding& b) {
  return "{" + Literal(b.method) + ", " + std::to_string(b.index) + ", " + Literal(b.http_method) +
         ", " + Literal(b.path) + ", " + Literal(b.body) + "}";
}

std::string FileText(Emitter& e, const FileTables& f) {
  const std::string enum_maps =
      e.Array<EnumLookup>("CompiledEnumMaps", f.enum_maps, [&](const EnumLookup& m) {
        std::vector<std::pair<std::string, int32_t>> values;
        values.reserve(m.name_by_number.size());
        // First names go in ahead of the aliases: with A and B both 0 and A the first name, the
        // list is {A, 0}, {B, 0}.
        for (const auto& [number, name] : m.name_by_number) values.emplace_back(name, number);
        // Aliases share a number: the name map has them all.
        for (const auto& [name, number] : m.number_by_name) {
          // Needs each number of the name map to be in the number map as well; at() throws
          // otherwise.
          if (m.name_by_number.at(number) != name) values.emplace_back(name, number);
        }
        const std::string list = e.Array<std::pair<std::string, int32_t>>(
            "CompiledEnumValue", values, [](const std::pair<std::string, int32_t>& v) {
              return "{" + Literal(v.first) + ", " + std::to_string(v.second) + "}";
            });
        return "{" + Literal(m.enum_name) + ", " + list + "}";
      });
  const std::string filters =
      e.Array<Filter>("CompiledFilter", f.filters, [&](const Filter& filter) {
        // Inverts name to code into a list where the position is the code: id=0 and email=1 give
        // "id", "email". The codes have to run from 0 without gaps; at() throws on one beyond the
        // count.
        std::vector<std::string> codes(filter.filter.Encoding().size());
        for (const auto& [name, code] : filter.filter.Encoding()) {
          codes.at(static_cast<size_t>(code)) = name;
        }
        // The operands of + have no fixed order of evaluation, so array numbers may differ between
        // compilers. The references still hold, as each call returns the name it has just
        // declared.
        return "{" + BindingText(filter.binding) + ", " + e.Texts(filter.filter.Fields()) + ", " +
               e.Texts(codes) + ", " + e.Numbers(filter.filter.Base()) + ", " +
               e.Numbers(filter.filter.Check()) + "}";
      });
  const std::string routes = e.Array<Route>("CompiledRoute", f.routes, [&](const Route& r) {
    // Only the route compiler's input is written. The variables are left out because loading
    // compiles the program again and gets them from there.
    const auto& in = r.pattern.Input();
    return "{" + BindingText(r.binding) + ", " + std::to_string(in.version) + ", " +
           e.Numbers(in.ops) + ", " + e.Texts(in.pool) + ", " + Literal(in.verb) + "}";
  });
  const std::string tables = e.Array<ServicePermissions>(
      "CompiledPermissionTable", f.permission_tables, [&](const ServicePermissions& t) {
        using Entry = std::pair<std::string, MethodPermissionTable::Permissions>;
        const std::vector<Entry>& entries = t.table.Entries();
        const std::string list =
            e.Array<Entry>("CompiledPermissionEntry", entries, [&](const Entry& entry) {
              // A method with no permissions keeps its entry with an empty span, so a lookup can
              // still tell it from a method that is not in the table.
              const std::string permissions = e.Array<api::auth::permission::Permission>(
                  "CompiledPermission", entry.second,
                  [](const api::auth::permission::Permission& p) {
                    return "{" + std::to_string(p.action()) + ", " + std::to_string(p.type()) + "}";
                  });
              return "{" + Literal(entry.first) + ", " + permissions + "}";
            });
        return "{" + Literal(t.service) + ", " + list + "}";
      });
  // The three info lists share one type, so only this order keeps messages, enums and extensions
  // apart.
  return "{" + Literal(f.path) + ", " + enum_maps + ", " + e.Texts(f.message_infos) + ", " +
         e.Texts(f.enum_infos) + ", " + e.Texts(f.extension_infos) + ", " + filters + ", " +
         routes + ", " + tables + "}";
}

}  // namespace

std::string EmitCompiled(std::span<const SchemaFile> registration_order,
                         std::span<const PackageTables> packages) {
  Emitter e;
  const std::string order = e.Array<SchemaFile>(
      "SchemaFileRef", registration_order,
      [](const SchemaFile& f) { return "{" + Literal(f.path) + ", " + Literal(f.package) + "}"; });
  const std::string package_list =
      e.Array<PackageTables>("CompiledPackage", packages, [&](const PackageTables& p) {
        const std::string files = e.Array<FileTables>(
            "CompiledFile", p.files, [&](const FileTables& f) { return FileText(e, f); });
        return "{" + Literal(p.package) + ", " + files + "}";
      });
  // The declarations are read here, after both top-level lists are done; any earlier they would
  // lack arrays that the lists name.
  return "// Made by schema_startup_compile from the schemas that the program links;\n"
         "// the build writes it again whenever they change.\n"
         "#include \"schema/startup/compiled.h\"\n\n"
         "namespace schema::startup {\n"
         "namespace {\n\n" +
         e.Declarations() +
         "\n}  // namespace\n\n"
         "const CompiledStartup& Compiled() {\n"
         "  static constexpr CompiledStartup kStartup = {" +
         order + ", " + package_list +
         "};\n"
         "  return kStartup;\n"
         "}\n\n"
         "}  // namespace schema::startup\n";
}

}  // namespace schema::startup
