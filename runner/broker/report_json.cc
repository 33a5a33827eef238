#include "runner/broker/report_json.h"

#include <google/protobuf/descriptor.h>

#include <charconv>
#include <cstdint>
#include <string_view>

namespace runner::broker {
namespace {

using google::protobuf::FieldDescriptor;

// Characters the codec writes as they are, never escaped.
bool Plain(std::string_view text) {
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '_' && c != '.' && c != ':' && c != '/' && c != '@' &&
        c != '+' && c != '~' && c != ' ') {
      return false;
    }
  }
  return true;
}

template <class Int>
void AppendInt(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

std::optional<std::string> FlatReportJson(const google::protobuf::Message& message) {
  const google::protobuf::Descriptor* d = message.GetDescriptor();
  const google::protobuf::Reflection* r = message.GetReflection();
  // Unknown fields are not written by the codec either way; a message with
  // some is left to it all the same.
  if (!r->GetUnknownFields(message).empty()) return std::nullopt;
  std::string out;
  // Room for a report of a job and step's ids, written once without growing.
  out.reserve(256);
  out += '{';
  bool first = true;
  auto key = [&](const FieldDescriptor* f) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += f->json_name();
    out += "\":";
  };
  int last_number = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // The codec writes fields in the order of their numbers; a message that
    // declares them in another is left to it.
    if (f->number() < last_number) return std::nullopt;
    last_number = f->number();
    if (f->is_repeated() || f->has_presence() || !Plain(f->json_name())) return std::nullopt;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& v = r->GetStringReference(message, f, &scratch);
        if (v.empty()) break;
        // Bytes go as Base64, left to the codec.
        if (f->type() != FieldDescriptor::TYPE_STRING || !Plain(v)) return std::nullopt;
        key(f);
        out += '"';
        out += v;
        out += '"';
        break;
      }
      case FieldDescriptor::CPPTYPE_INT32: {
        const int32_t v = r->GetInt32(message, f);
        if (v == 0) break;
        key(f);
        AppendInt(out, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        const uint32_t v = r->GetUInt32(message, f);
        if (v == 0) break;
        key(f);
        AppendInt(out, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        const int64_t v = r->GetInt64(message, f);
        if (v == 0) break;
        key(f);
        out += '"';
        AppendInt(out, v);
        out += '"';
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        const uint64_t v = r->GetUInt64(message, f);
        if (v == 0) break;
        key(f);
        out += '"';
        AppendInt(out, v);
        out += '"';
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        if (!r->GetBool(message, f)) break;
        key(f);
        out += "true";
        break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        const int v = r->GetEnumValue(message, f);
        if (v == 0) break;
        const google::protobuf::EnumValueDescriptor* value = f->enum_type()->FindValueByNumber(v);
        if (value == nullptr || !Plain(value->name())) return std::nullopt;
        key(f);
        out += '"';
        out += value->name();
        out += '"';
        break;
      }
      default:  // floating point, messages
        return std::nullopt;
    }
  }
  out += '}';
  return out;
}

}  // namespace runner::broker
