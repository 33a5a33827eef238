// Enum values as text.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace schema {

// The name the schema declares for `number`, or the number in decimal ("12",
// "-1") when the enum declares no such value: a decoded number is kept as it
// is and must still print as something.
std::string EnumString(const google::protobuf::EnumDescriptor* type, int number);

template <typename E>
requires std::is_enum_v<E> std::string EnumString(E value) {
  return EnumString(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The same without `prefix`, the part of the name every value of the enum
// shares ("SUCCESS" of RESULT_SUCCESS, with "RESULT_"); a name that does not
// start with it, as a number does not, stays whole.
template <typename E>
requires std::is_enum_v<E> std::string ShortEnumString(E value, std::string_view prefix) {
  std::string name = EnumString(value);
  if (name.starts_with(prefix)) name.erase(0, prefix.size());
  return name;
}

}  // namespace schema
