/*
 * Looks a number up in an enum descriptor; a null descriptor also gives the decimal.
 */
#include "schema/enum_string.h"

namespace schema {

std::string EnumString(const google::protobuf::EnumDescriptor* type, int number) {
  if (type != nullptr) {
    if (const auto* value = type->FindValueByNumber(number)) return value->name();
  }
  return std::to_string(number);
}

}  // namespace schema
