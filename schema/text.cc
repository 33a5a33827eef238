#include "schema/text.h"

#include <google/protobuf/text_format.h>

namespace schema {

std::string String(const google::protobuf::Message* message) {
  if (message == nullptr) return "<nil>";
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetHideUnknownFields(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(*message, &out);
  // Single-line mode ends every field with a space, the last one included.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace schema
