// The per-type plans behind the sanitize and authorization-id functions.
//
// A plan says, for one message type, what sanitizing does to each of its
// fields and which fields lead to authorization ids. Plans are built once per
// type, for a whole import closure at a time (the type graph is a fixed point
// over it, cycles included), and never change afterwards; looking one up
// takes no lock.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <string>
#include <vector>

namespace schema::sanitize {

struct Plan;

enum class StepKind {
  kMaskText,    // non-empty text becomes the mask
  kEmptyBytes,  // bytes become empty
  kClear,       // the field is unset, its contents not visited
  kVisitOne,    // a set singular field (or the set oneof member) is sanitized in turn
  kVisitEach,   // every element of a repeated field is sanitized in turn
};

struct SanitizeStep {
  const google::protobuf::FieldDescriptor* field;
  StepKind kind;
  const Plan* child;  // the field type's plan, for the visits
};

struct IdStep {
  const google::protobuf::FieldDescriptor* field;
  const Plan* child;
};

// A rule written for one type by hand. It runs before the steps of the marks;
// true means the message is done and the steps are skipped.
using Hook = std::function<bool(google::protobuf::Message&)>;

struct Plan {
  const google::protobuf::Descriptor* type = nullptr;
  bool sanitize = false;
  bool pii = false;
  bool auth_resource_ids = false;
  const google::protobuf::FieldDescriptor* auth_id = nullptr;
  Hook hook;
  std::vector<SanitizeStep> sanitize_steps;  // declaration order
  std::vector<IdStep> id_steps;              // declaration order
  std::vector<std::string> problems;         // marks the rules do not cover
};

// The plan of `type`, built on first use with every type it can reach. Never
// null for a non-null type.
const Plan* PlanFor(const google::protobuf::Descriptor* type);

}  // namespace schema::sanitize
