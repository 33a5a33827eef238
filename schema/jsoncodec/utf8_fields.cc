/*
 * Searches a message depth first through reflection and returns the path of the first text that is
 * not valid UTF-8. Walk calls itself for nested messages, passing down the path built so far, and
 * the first hit ends the whole search.
 */
#include "schema/jsoncodec/utf8_fields.h"

#include <google/protobuf/descriptor.h>

#include <vector>

#include "core/utf8.h"

namespace schema::jsoncodec {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::string Join(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "." + name;
}

std::optional<std::string> Walk(const Message& message, const std::string& prefix) {
  const Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Only set fields matter: an unset text is empty, an unset message absent.
  reflection->ListFields(message, &fields);
  // ListFields orders fields by number, which decides which bad text counts as first.
  for (const FieldDescriptor* field : fields) {
    std::string path = Join(prefix, field->name());
    // Tests type() rather than cpp_type(), because bytes fields share the C++ string type and may
    // hold anything.
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      std::string scratch;
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          // The reference may point into scratch, so it is used before the next read.
          const std::string& v =
              reflection->GetRepeatedStringReference(message, field, i, &scratch);
          if (!core::IsValidUtf8(v)) return path + "[" + std::to_string(i) + "]";
        }
      } else if (!core::IsValidUtf8(reflection->GetStringReference(message, field, &scratch))) {
        return path;
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Map fields are seen here as lists of key/value entries.
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
          // Element 1 of steps is walked with prefix "steps[1]", giving paths like
          // "steps[1].container".
          if (auto bad = Walk(reflection->GetRepeatedMessage(message, field, i),
                              path + "[" + std::to_string(i) + "]")) {
            return bad;
          }
        }
      } else if (auto bad = Walk(reflection->GetMessage(message, field), path)) {
        return bad;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FindInvalidUtf8(const Message& message) { return Walk(message, ""); }

}  // namespace schema::jsoncodec
