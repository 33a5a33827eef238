/*
 * Turns a package's descriptors into its start-up tables. BuildPackageTables orders the files and
 * hands them one by one to BuildFileTables, which fills the info and enum tables, then takes each
 * method from its HTTP rule through bindings, compiled patterns and field checks to query filters
 * and routes. The functions keep no state between calls. The first error ends the whole build, so
 * a caller gets complete tables or an error, not a partial package.
 */
#include "schema/startup/tables.h"

#include <algorithm>
#include <set>

#include "annotations/field_behavior.pb.h"
#include "core/text.h"
#include "google/api/annotations.pb.h"
#include "schema/file_tables.h"
#include "schema/registration.h"
#include "schema/routes/path_template.h"

namespace schema::startup {

using core::Error;
using core::Fail;
using core::Result;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;

namespace {

// Exact match on the full name: the manifest has to say "test.synth.Color", as "Color" alone would
// silently leave the table out.
bool Listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "inner.key" gives "inner"; without a dot, find returns npos and substr keeps the whole name.
std::string FirstPart(std::string_view field_path) {
  return std::string(field_path.substr(0, field_path.find('.')));
}

// Fails unless `field_path` walks through message fields of `message`.
core::Status CheckFieldPath(const Descriptor* message, std::string_view field_path) {
  const Descriptor* at = message;
  for (const std::string& part : core::SplitString(field_path, '.')) {
    // A scalar field leaves `at` null, so a further part fails here instead of dereferencing null:
    // for "id.key" with a string `id`, the second round has no message to search. The last part
    // may be of any type.
    const FieldDescriptor* field = at == nullptr ? nullptr : at->FindFieldByName(part);
    if (field == nullptr) {
      return Fail(core::Quote(field_path) + " names no field of " + message->full_name());
    }
    at = field->message_type();
  }
  return core::Ok();
}

Result<Binding> FromRule(const MethodDescriptor* method, const google::api::HttpRule& rule,
                         size_t index) {
  Binding b{FullMethodName(method), index, "", "", rule.body()};
  using Rule = google::api::HttpRule;
  switch (rule.pattern_case()) {
    case Rule::kGet:
      b.http_method = "GET", b.path = rule.get();
      break;
    case Rule::kPut:
      b.http_method = "PUT", b.path = rule.put();
      break;
    case Rule::kPost:
      b.http_method = "POST", b.path = rule.post();
      break;
    case Rule::kDelete:
      b.http_method = "DELETE", b.path = rule.delete_();
      break;
    case Rule::kPatch:
      b.http_method = "PATCH", b.path = rule.patch();
      break;
    case Rule::kCustom:
      b.http_method = rule.custom().kind(), b.path = rule.custom().path();
      break;
    case Rule::PATTERN_NOT_SET:
      // Reached by a rule with just a body, such as { body: "*" }.
      return Fail(b.method + ": HTTP binding " + std::to_string(index) + " has no path");
  }
  return b;
}

EnumLookup BuildEnumLookup(const google::protobuf::EnumDescriptor* e) {
  EnumLookup out{e->full_name(), {}, {}};
  for (int i = 0; i < e->value_count(); ++i) {
    const auto* v = e->value(i);
    // try_emplace keeps the first entry, so with an alias (GREEN = 1, then ALSO_GREEN = 1) number
    // 1 reads back as GREEN while both names still map to 1.
    out.name_by_number.try_emplace(v->number(), v->name());
    out.number_by_name.try_emplace(v->name(), v->number());
  }
  return out;
}

}  // namespace

void MethodPermissionTable::Add(std::string method, Permissions permissions) {
  entries_.emplace_back(std::move(method), std::move(permissions));
}

// The pointer goes into entries_, so a later Add may invalidate it. The search compares whole
// names, leading slash included, and returns the first match, as Add does not look for duplicates.
const MethodPermissionTable::Permissions* MethodPermissionTable::Find(
    std::string_view method) const {
  for (const auto& [name, permissions] : entries_) {
    if (name == method) return &permissions;
  }
  return nullptr;
}

std::string FullMethodName(const MethodDescriptor* method) {
  return "/" + method->service()->full_name() + "/" + method->name();
}

Result<std::vector<Binding>> Bindings(const MethodDescriptor* method) {
  std::vector<Binding> out;
  const auto& options = method->options();
  // A method without the option is no error: its empty list gives it no route and no filter.
  if (!options.HasExtension(google::api::http)) return out;
  const google::api::HttpRule& rule = options.GetExtension(google::api::http);
  auto first = FromRule(method, rule, 0);
  if (!first) return Fail(first.error());
  out.push_back(std::move(*first));
  for (int i = 0; i < rule.additional_bindings_size(); ++i) {
    const auto& extra = rule.additional_bindings(i);
    const size_t index = static_cast<size_t>(i) + 1;
    // Nested bindings would otherwise be dropped silently, as this loop goes one level deep.
    // out.front() exists, since the rule's own binding was pushed above.
    if (extra.additional_bindings_size() > 0) {
      return Fail(out.front().method + ": additional binding " + std::to_string(index) +
                  " has additional bindings of its own");
    }
    auto b = FromRule(method, extra, index);
    if (!b) return Fail(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

std::optional<std::vector<std::string>> FilteredFields(const MethodDescriptor* method,
                                                       const Binding& binding,
                                                       std::span<const std::string> variables) {
  if (binding.body == "*") return std::nullopt;
  // `filled` holds top-level names and `fields` full paths: a variable "inner.key" marks all of
  // `inner` as filled but is listed as "inner.key".
  std::set<std::string, std::less<>> filled;
  std::vector<std::string> fields;
  if (!binding.body.empty()) {
    filled.insert(FirstPart(binding.body));
    fields.push_back(binding.body);
  }
  for (const std::string& v : variables) {
    filled.insert(FirstPart(v));
    fields.push_back(v);
  }
  const Descriptor* request = method->input_type();
  bool left_over = false;
  // One unfilled field is enough, hence the early stop. With fields id, name, page and inner, body
  // "inner" and variable "id", `name` is left over and the result is {"inner", "id"}. A request
  // without fields leaves nothing over.
  for (int i = 0; i < request->field_count() && !left_over; ++i) {
    left_over = !filled.contains(request->field(i)->name());
  }
  if (!left_over) return std::nullopt;
  // May be an empty list, which is not nullopt: the caller still builds a filter, with no fields
  // in it.
  return fields;
}

MethodPermissionTable::Permissions MethodPermissions(const MethodDescriptor* method) {
  MethodPermissionTable::Permissions out;
  const auto& options = method->options();
  // Checked before rbac, so either mark wins over permissions that the method also declares.
  if (options.GetExtension(api::annotations::bypass_rbac) ||
      options.GetExtension(api::annotations::internal_only)) {
    return out;
  }
  for (int i = 0; i < options.ExtensionSize(api::annotations::rbac); ++i) {
    const auto& p = options.GetExtension(api::annotations::rbac, i);
    // Each list holds records of its own, not references into the options.
    auto& copy = out.emplace_back();
    copy.set_action(p.action());
    copy.set_type(p.type());
  }
  return out;
}

Result<FileTables> BuildFileTables(const FileDescriptor* file, const PackageManifest& manifest) {
  FileTables t;
  t.path = file->name();
  for (const auto* e : EnumInfos(file)) {
    t.enum_infos.push_back(e->full_name());
    if (Listed(manifest.enum_maps, e->full_name())) t.enum_maps.push_back(BuildEnumLookup(e));
  }
  for (const auto* m : MessageInfos(file)) t.message_infos.push_back(m->full_name());
  for (const auto* e : ExtensionInfos(file)) t.extension_infos.push_back(e->full_name());

  for (int s = 0; s < file->service_count(); ++s) {
    const auto* service = file->service(s);
    for (int m = 0; m < service->method_count(); ++m) {
      const MethodDescriptor* method = service->method(m);
      auto bindings = Bindings(method);
      if (!bindings) return Fail(bindings.error());
      for (Binding& b : *bindings) {
        auto input = routes::ParseTemplate(b.path);
        if (!input) return Fail(core::Wrap(input.error(), b.method));
        auto pattern = routes::Compile(std::move(*input));
        if (!pattern) return Fail(core::Wrap(pattern.error(), b.method));
        for (const std::string& v : pattern->Variables()) {
          auto ok = CheckFieldPath(method->input_type(), v);
          if (!ok) return Fail(core::Wrap(ok.error(), b.method));
        }
        if (!b.body.empty() && b.body != "*") {
          auto ok = CheckFieldPath(method->input_type(), b.body);
          if (!ok) return Fail(core::Wrap(ok.error(), b.method + " body"));
        }
        // Must come before the moves below, which take `b` and `pattern` apart; the filter gets
        // its own copy of the binding.
        if (auto fields = FilteredFields(method, b, pattern->Variables())) {
          t.filters.push_back({b, routes::QueryParameterFilter::Build(*fields)});
        }
        t.routes.push_back({std::move(b), std::move(*pattern)});
      }
    }
    if (Listed(manifest.permission_tables, service->full_name())) {
      ServicePermissions sp{service->full_name(), {}};
      // Goes over the methods anew rather than their bindings, so a method without an HTTP rule
      // has its key too.
      for (int m = 0; m < service->method_count(); ++m) {
        sp.table.Add(FullMethodName(service->method(m)), MethodPermissions(service->method(m)));
      }
      t.permission_tables.push_back(std::move(sp));
    }
  }
  return t;
}

std::vector<const FileDescriptor*> InFileOrder(std::span<const FileDescriptor* const> files,
                                               const PackageManifest& manifest) {
  // The rule registration follows, so that tables and file start-ups cannot
  // disagree on the order.
  std::map<std::string, const FileDescriptor*, std::less<>> by_path;
  // emplace keeps the first of two files with the same path. The map also sorts the paths before
  // the manifest's order is applied.
  for (const FileDescriptor* f : files) by_path.emplace(f->name(), f);
  std::vector<std::string> paths;
  paths.reserve(by_path.size());
  for (const auto& [path, _] : by_path) paths.push_back(path);
  std::vector<const FileDescriptor*> out;
  for (const std::string& path : InPackageFileOrder(std::move(paths), manifest.file_order)) {
    // at() throws for an unknown path, so InPackageFileOrder must return just paths it was given,
    // even if the manifest lists others.
    out.push_back(by_path.at(path));
  }
  return out;
}

Result<PackageTables> BuildPackageTables(const PackageManifest& manifest,
                                         std::span<const FileDescriptor* const> files) {
  PackageTables out{std::string(manifest.package), {}};
  for (const FileDescriptor* file : InFileOrder(files, manifest)) {
    auto t = BuildFileTables(file, manifest);
    if (!t) return Fail(t.error());
    out.files.push_back(std::move(*t));
  }
  return out;
}

}  // namespace schema::startup
