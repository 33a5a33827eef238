/*
 * Turns protobuf descriptors into short strings and lists that tests can compare with expected
 * tables. Walk sets the message order, and Messages, Fields, Enums, Oneofs and the helpers built
 * on them share it. Formatters for a single item, such as Signature, FieldMarks and HttpBindings,
 * return one joined string, and type names pass through Relative, so the package they are seen
 * from decides how they are written. SchemaFile and ExpectRowsByKey record test failures
 * themselves; no state is kept between calls.
 */
#include "testsupport/schema_rows.h"

#include <cctype>
#include <set>

#include "annotations/enumannos/enum_annos.pb.h"
#include "annotations/field_behavior.pb.h"
#include "auth/permission/permission.pb.h"
#include "core/text.h"
#include "google/api/annotations.pb.h"
#include "google/api/field_behavior.pb.h"

namespace testsupport {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;

namespace {

void Walk(const Descriptor* d, std::vector<const Descriptor*>& out) {
  // Protobuf turns a field map<K,V> tags into a nested TagsEntry message; returning here keeps
  // that entry, and with it its key and value fields, out of Messages and Fields.
  if (d->options().map_entry()) return;
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) Walk(d->nested_type(i), out);
}

template <class Type>
std::string Relative(const Type* type, std::string_view package) {
  const std::string& own = type->file()->package();
  // The package must match exactly, so a type in test.rows.sub seen from test.rows keeps its full
  // name; google.protobuf is shortened from anywhere.
  if (own != package && own != "google.protobuf") return type->full_name();
  // The + 1 skips the dot: with package test.rows (9 characters), test.rows.Outer.Inner is cut at
  // 10 to Outer.Inner. Without a package there is no dot, and cutting at 1 would lose the first
  // letter.
  return own.empty() ? type->full_name() : type->full_name().substr(own.size() + 1);
}

std::string OneBinding(const google::api::HttpRule& rule) {
  using Rule = google::api::HttpRule;
  std::string out;
  switch (rule.pattern_case()) {
    case Rule::kGet:
      out = "GET " + rule.get();
      break;
    case Rule::kPut:
      out = "PUT " + rule.put();
      break;
    case Rule::kPost:
      out = "POST " + rule.post();
      break;
    case Rule::kDelete:
      out = "DELETE " + rule.delete_();
      break;
    case Rule::kPatch:
      out = "PATCH " + rule.patch();
      break;
    case Rule::kCustom:
      out = rule.custom().kind() + " " + rule.custom().path();
      break;
    // A rule can be present with no pattern set; the marker keeps it visible in the row.
    case Rule::PATTERN_NOT_SET:
      out = "(no path)";
      break;
  }
  if (!rule.body().empty()) out += " body " + rule.body();
  if (!rule.response_body().empty()) out += " response_body " + rule.response_body();
  return out;
}

}  // namespace

const FileDescriptor* SchemaFile(std::string_view path) {
  const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(std::string(path));
  // This failure is non-fatal: the test goes on and the caller receives null, which it must check
  // before use.
  if (f == nullptr) ADD_FAILURE() << "schema file " << path << " is not linked";
  return f;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  return core::JoinStrings(parts, separator);
}

std::vector<std::string> Imports(const FileDescriptor* file) {
  std::vector<std::string> out;
  for (int i = 0; i < file->dependency_count(); ++i) out.push_back(file->dependency(i)->name());
  return out;
}

std::vector<const Descriptor*> Messages(const FileDescriptor* file) {
  std::vector<const Descriptor*> out;
  for (int i = 0; i < file->message_type_count(); ++i) Walk(file->message_type(i), out);
  return out;
}

std::vector<const Descriptor*> Messages(std::span<const char* const> paths) {
  std::vector<const Descriptor*> out;
  for (const char* path : paths) {
    const FileDescriptor* f = SchemaFile(path);
    if (f == nullptr) continue;
    for (const Descriptor* d : Messages(f)) out.push_back(d);
  }
  return out;
}

std::vector<const FieldDescriptor*> Fields(const FileDescriptor* file) {
  std::vector<const FieldDescriptor*> out;
  for (const Descriptor* d : Messages(file)) {
    for (int i = 0; i < d->field_count(); ++i) out.push_back(d->field(i));
  }
  return out;
}

std::vector<const EnumDescriptor*> Enums(const FileDescriptor* file) {
  std::vector<const EnumDescriptor*> out;
  for (int i = 0; i < file->enum_type_count(); ++i) out.push_back(file->enum_type(i));
  for (const Descriptor* d : Messages(file)) {
    for (int i = 0; i < d->enum_type_count(); ++i) out.push_back(d->enum_type(i));
  }
  return out;
}

std::string RelativeName(const Descriptor* type, std::string_view package) {
  return Relative(type, package);
}

std::string RelativeName(const EnumDescriptor* type, std::string_view package) {
  return Relative(type, package);
}

std::string TypeName(const FieldDescriptor* field) {
  // Names are seen from the file that declares the field, so a type of that package is shortened
  // while api.Pagination stays whole.
  const std::string& package = field->file()->package();
  if (field->message_type() != nullptr) return RelativeName(field->message_type(), package);
  if (field->enum_type() != nullptr) return RelativeName(field->enum_type(), package);
  return field->type_name();
}

std::string Signature(const Descriptor* message) {
  std::vector<std::string> out;
  for (int i = 0; i < message->field_count(); ++i) {
    const FieldDescriptor* f = message->field(i);
    std::string s = std::to_string(f->number()) + " " + f->name() + " ";
    // Tested before is_repeated because a map field is also a repeated field of its entry message;
    // otherwise tags would read as list Outer.TagsEntry.
    if (f->is_map()) {
      s += "map<" + TypeName(f->message_type()->map_key()) + "," +
           TypeName(f->message_type()->map_value()) + ">";
    } else {
      if (f->is_repeated()) s += "list ";
      if (f->has_optional_keyword()) s += "optional ";
      // real_containing_oneof is null for the oneof that protobuf keeps behind a proto3 optional,
      // so count reads as optional int64, without oneof _count.
      if (f->real_containing_oneof() != nullptr) {
        s += "oneof " + f->real_containing_oneof()->name() + " ";
      }
      s += TypeName(f);
    }
    out.push_back(s);
  }
  return Join(out, "; ");
}

std::string EnumValues(const EnumDescriptor* e) {
  std::vector<std::string> rows;
  for (int i = 0; i < e->value_count(); ++i) {
    const auto* value = e->value(i);
    std::string row = value->name() + "=" + std::to_string(value->number());
    const auto& options = value->options();
    // Presence decides, not content, so a label set to an empty text still adds the colon. Labels
    // may hold spaces (KIND_BIG=1:Big one), so the joined text cannot be split back into values on
    // spaces.
    if (options.HasExtension(api::annotations::enumannos::value_label)) {
      row += ":" + options.GetExtension(api::annotations::enumannos::value_label);
    }
    if (options.deprecated()) row += "(deprecated)";
    rows.push_back(row);
  }
  return Join(rows, " ");
}

std::vector<std::string> MapEntries(const FileDescriptor* file) {
  std::vector<std::string> out;
  for (const Descriptor* d : Messages(file)) {
    // Messages leaves map entries out, so they are looked up again here as direct children of the
    // messages it returns.
    for (int i = 0; i < d->nested_type_count(); ++i) {
      if (d->nested_type(i)->options().map_entry()) out.push_back(d->nested_type(i)->full_name());
    }
  }
  return out;
}

std::vector<std::string> Reserved(const Descriptor* message) {
  std::vector<std::string> out;
  for (int i = 0; i < message->reserved_range_count(); ++i) {
    const Descriptor::ReservedRange* r = message->reserved_range(i);
    // The descriptor's end is exclusive, hence the - 1: reserved 4, 9 to 11 is held as [4,5) and
    // [9,12) and gives 4-4 and 9-11.
    out.push_back(std::to_string(r->start) + "-" + std::to_string(r->end - 1));
  }
  for (int i = 0; i < message->reserved_name_count(); ++i) {
    out.push_back(message->reserved_name(i));
  }
  return out;
}

std::vector<std::string> Oneofs(const FileDescriptor* file) {
  std::vector<std::string> out;
  for (const Descriptor* d : Messages(file)) {
    // Protobuf places real oneofs before the ones behind proto3 optional fields, so indexes below
    // real_oneof_decl_count reach just the real ones through oneof_decl.
    for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
      std::vector<std::string> members;
      for (int m = 0; m < d->oneof_decl(o)->field_count(); ++m) {
        members.push_back(d->oneof_decl(o)->field(m)->name());
      }
      out.push_back(RelativeName(d, file->package()) + "." + d->oneof_decl(o)->name() + "{" +
                    Join(members, ",") + "}");
    }
  }
  return out;
}

std::string DefaultJsonName(std::string_view field_name) {
  std::string out;
  bool upper = false;
  for (char c : field_name) {
    // An underscore is dropped and raises the next other character, so several in a row act as one
    // and a trailing one vanishes: a__b gives aB, a_ gives a.
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out;
}

std::vector<std::string> JsonNamesUnlike(const FileDescriptor* file, JsonRule rule) {
  std::vector<std::string> out;
  for (const FieldDescriptor* f : Fields(file)) {
    const std::string expected =
        rule == JsonRule::kDefault ? DefaultJsonName(f->name()) : f->name();
    // json_name() yields the derived name when the schema sets none, so under kFieldName a field
    // with an underscore in its name is listed unless the schema sets its JSON name to match.
    if (f->json_name() != expected) {
      out.push_back(RelativeName(f->containing_type(), file->package()) + "." + f->name() + ": " +
                    f->json_name());
    }
  }
  return out;
}

std::string FieldMarks(const FieldDescriptor* field) {
  std::vector<std::string> out;
  const auto& options = field->options();
  if (options.deprecated()) out.push_back("deprecated");
  for (int i = 0; i < options.ExtensionSize(google::api::field_behavior); ++i) {
    out.push_back(
        google::api::FieldBehavior_Name(options.GetExtension(google::api::field_behavior, i)));
  }
  for (int i = 0; i < options.ExtensionSize(api::annotations::field_behavior); ++i) {
    out.push_back(api::annotations::FieldBehavior_Name(
        options.GetExtension(api::annotations::field_behavior, i)));
  }
  return Join(out, " ");
}

std::map<std::string, std::vector<std::string>> MarkedFields(const FileDescriptor* file) {
  std::map<std::string, std::vector<std::string>> out;
  for (const FieldDescriptor* f : Fields(file)) {
    const std::string marks = FieldMarks(f);
    if (!marks.empty()) {
      // operator[] creates the key, so it is reached only for a marked field; a message without
      // marks gets no entry.
      out[RelativeName(f->containing_type(), file->package())].push_back(f->name() + ": " + marks);
    }
  }
  return out;
}

std::string HttpBindings(const MethodDescriptor* method) {
  // Without this test an unannotated method would read the default HttpRule and be shown as (no
  // path).
  if (!method->options().HasExtension(google::api::http)) return "";
  const google::api::HttpRule& rule = method->options().GetExtension(google::api::http);
  std::vector<std::string> out = {OneBinding(rule)};
  for (const auto& extra : rule.additional_bindings()) out.push_back(OneBinding(extra));
  return Join(out, "; ");
}

std::string MethodOptions(const MethodDescriptor* method) {
  const auto& o = method->options();
  std::vector<std::string> out;
  for (int i = 0; i < o.ExtensionSize(api::annotations::rbac); ++i) {
    const auto& p = o.GetExtension(api::annotations::rbac, i);
    out.push_back("rbac " + api::auth::permission::PermissionAction_Name(p.action()) + " " +
                  api::auth::permission::ApiType_Name(p.type()));
  }
  // Marks come out in the order written here, whatever their order in the schema, so expected rows
  // must list them this way. A flag set to false adds nothing.
  if (o.GetExtension(api::annotations::bypass_rbac)) out.push_back("bypass_rbac");
  if (o.GetExtension(api::annotations::internal_only)) out.push_back("internal_only");
  if (o.GetExtension(api::annotations::workflow_only)) out.push_back("workflow_only");
  if (o.GetExtension(api::annotations::workflow_allowed)) out.push_back("workflow_allowed");
  if (o.GetExtension(api::annotations::classic_public)) out.push_back("classic_public");
  if (o.deprecated()) out.push_back("deprecated");
  return Join(out, " ");
}

// GoogleTest finds this by argument-dependent lookup and prints rows through it in failure
// messages. The quotes keep empty bindings or options visible.
void PrintTo(const MethodRow& row, std::ostream* os) {
  *os << "{" << row.service << ", " << row.method << ", " << row.request << ", " << row.reply
      << ", \"" << row.bindings << "\", \"" << row.options << "\"}";
}

std::vector<MethodRow> MethodRows(const FileDescriptor* file) {
  std::vector<MethodRow> out;
  for (int s = 0; s < file->service_count(); ++s) {
    const auto* service = file->service(s);
    for (int m = 0; m < service->method_count(); ++m) {
      const MethodDescriptor* method = service->method(m);
      const std::string stream = "stream ";
      // All six members are strings, so this order must match MethodRow's; a swap would still
      // compile.
      out.push_back({service->name(), method->name(),
                     (method->client_streaming() ? stream : "") +
                         RelativeName(method->input_type(), file->package()),
                     (method->server_streaming() ? stream : "") +
                         RelativeName(method->output_type(), file->package()),
                     HttpBindings(method), MethodOptions(method)});
    }
  }
  return out;
}

void ExpectRowsByKey(const std::map<std::string, std::vector<std::string>>& got,
                     const std::map<std::string, std::vector<std::string>>& want) {
  // The union of both key sets, so a key missing on one side is still compared; a shared key is
  // visited once, and failures come in sorted key order.
  std::set<std::string> keys;
  for (const auto& [key, _] : got) keys.insert(key);
  for (const auto& [key, _] : want) keys.insert(key);
  const std::vector<std::string> none;
  for (const std::string& key : keys) {
    const auto g = got.find(key);
    const auto w = want.find(key);
    EXPECT_EQ(g == got.end() ? none : g->second, w == want.end() ? none : w->second) << key;
  }
}

}  // namespace testsupport
