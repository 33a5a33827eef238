#include "schema/jsoncodec/jsoncodec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <exception>

#include "core/utf8.h"
#include "schema/jsoncodec/utf8_fields.h"

namespace schema::jsoncodec {

namespace {

using core::Error;
using core::Fail;

google::protobuf::util::JsonPrintOptions PrintOptions() {
  google::protobuf::util::JsonPrintOptions o;
  o.add_whitespace = false;
  o.always_print_primitive_fields = false;  // defaults are left out
  o.always_print_enums_as_ints = false;     // enums by name
  o.preserve_proto_field_names = false;     // keys are the declared JSON names
  return o;
}

google::protobuf::util::JsonParseOptions ParseOptions() {
  google::protobuf::util::JsonParseOptions o;
  // Unknown keys and unknown enum names: a newer service may add both.
  o.ignore_unknown_fields = true;
  o.case_insensitive_enum_parsing = false;
  return o;
}

// The library's parse errors go on, after the first line, with an excerpt of
// the input around the fault, which can hold part of a job token. Errors end
// up in logs, so only the first line is kept, made valid UTF-8.
std::string StatusText(const google::protobuf::util::Status& status) {
  std::string_view text(status.message().data(), status.message().size());
  text = text.substr(0, text.find('\n'));
  // The library puts the field path first ("runner_id: ..."); at the root
  // the path is empty and only its separator is left.
  if (text.starts_with(": ")) text.remove_prefix(2);
  return core::ToValidUtf8(text);
}

}  // namespace

const Error& InvalidUtf8() {
  static const Error e = Error::New("not valid UTF-8");
  return e;
}

core::Result<std::string> ToJson(const google::protobuf::Message& message) {
  const std::string context = "encode " + message.GetDescriptor()->full_name() + " as JSON";
  if (auto bad = FindInvalidUtf8(message)) {
    return Fail(Error::Wrapped(context + ": field " + *bad + " is " + InvalidUtf8().Message(),
                               InvalidUtf8()));
  }
  std::string out;
  try {
    auto status = google::protobuf::util::MessageToJsonString(message, &out, PrintOptions());
    if (!status.ok()) return Fail(context + ": " + StatusText(status));
  } catch (const std::exception& e) {
    return Fail(context + ": " + e.what());
  }
  return out;
}

core::Status FromJson(std::string_view json, google::protobuf::Message& message) {
  message.Clear();
  const std::string context = "decode " + message.GetDescriptor()->full_name() + " from JSON";
  if (!core::IsValidUtf8(json)) {
    return Fail(Error::Wrapped(context + ": input is " + InvalidUtf8().Message(), InvalidUtf8()));
  }
  try {
    auto status = google::protobuf::util::JsonStringToMessage(
        google::protobuf::StringPiece(json.data(), json.size()), &message, ParseOptions());
    if (!status.ok()) {
      message.Clear();
      return Fail(context + ": " + StatusText(status));
    }
  } catch (const std::exception& e) {
    message.Clear();
    return Fail(context + ": " + e.what());
  }
  return core::Ok();
}

}  // namespace schema::jsoncodec
