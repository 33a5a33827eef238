// Removing secrets from API messages before they are logged or shown, and the
// ids of the resources on which a request's access check is made.
//
// Every API message type gets these methods from the marks on its fields
// (api.annotations.field_behavior) and from its place in the type graph, with
// one rule written by hand (Property: a secret property keeps nothing but its
// secret flag). No schema needs code of its own here: a new schema file is
// covered as soon as it is linked. The golden rows of every linked package
// (which messages carry which method, authorization ids, sanitized forms of
// sample messages) are in testdata/packages/<package>/.
//
//   Sanitize / Sanitize_  a type with a SANITIZE or SANITIZE_FIELD field, or a
//                         message field (singular, repeated, oneof member)
//                         whose type needs sanitizing; cycles in the type
//                         graph are followed, so a secret below a team's
//                         organization is still reached.
//   PII                   a type with a PII field, or a message field whose
//                         type carries PII. A marker only.
//   AuthResourceID        a type with an AUTH_ID field.
//   AuthResourceIDs       a type with an AUTH_ID field, or a message field
//                         whose type carries AuthResourceIDs.
//
// Map fields and google.protobuf.Any payloads are never visited.
//
// The functions take pointers: a null message is a valid input. They never
// fail; a mark that the rules do not cover is reported by CheckPlans, and the
// field it is on is cleared when sanitizing, so the secret still does not show.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <concepts>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace schema::sanitize {

// What replaces a non-empty secret text.
inline constexpr std::string_view kMask = "*****";

// Which of the methods a message type carries.
struct Methods {
  bool sanitize = false;  // Sanitize and Sanitize_
  bool pii = false;
  bool auth_resource_id = false;
  bool auth_resource_ids = false;
  friend bool operator==(const Methods&, const Methods&) = default;
};

// The methods of `type`; none for a null descriptor.
Methods MethodsOf(const google::protobuf::Descriptor* type);
inline bool HasSanitize(const google::protobuf::Descriptor* type) {
  return MethodsOf(type).sanitize;
}
inline bool HasPII(const google::protobuf::Descriptor* type) { return MethodsOf(type).pii; }
inline bool HasAuthResourceID(const google::protobuf::Descriptor* type) {
  return MethodsOf(type).auth_resource_id;
}
inline bool HasAuthResourceIDs(const google::protobuf::Descriptor* type) {
  return MethodsOf(type).auth_resource_ids;
}

// Sanitizes `message` in place; nothing happens to a null message or to one
// whose type needs no sanitizing. The caller must own the message: nothing
// else may read it meanwhile.
void Sanitize_(google::protobuf::Message* message);

// A sanitized deep copy of `message`, which is left unchanged; null for null.
std::unique_ptr<google::protobuf::Message> Sanitize(const google::protobuf::Message* message);

template <class T>
requires std::derived_from<T, google::protobuf::Message> &&
    (!std::same_as<T, google::protobuf::Message>)std::unique_ptr<T> Sanitize(const T* message) {
  auto copy = Sanitize(static_cast<const google::protobuf::Message*>(message));
  return std::unique_ptr<T>(static_cast<T*>(copy.release()));
}

// The personal-data marker: does nothing; HasPII tells which types carry it.
inline void PII(const google::protobuf::Message*) {}

// The value of the message's AUTH_ID field; empty for a null message and for
// a type without one.
std::string AuthResourceID(const google::protobuf::Message* message);

// The message's own AUTH_ID value first (also when empty), then, field by
// field in declaration order, the lists of its nested messages (each element
// of a repeated field in turn; an unset field adds nothing). Empty for a null
// message.
std::vector<std::string> AuthResourceIDs(const google::protobuf::Message* message);

// The marks of `type` that the rules do not cover (a SANITIZE mark on a
// number, a list of texts, a map or an Any; SANITIZE_FIELD on anything but a
// singular message field; AUTH_ID on anything but a singular text, or on more
// than one field), as one error naming every field; ok when there are none.
core::Status CheckPlan(const google::protobuf::Descriptor* type);

// CheckPlan of every message type declared in `file`, nested types included.
core::Status CheckPlans(const google::protobuf::FileDescriptor* file);

}  // namespace schema::sanitize
