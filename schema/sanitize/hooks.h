// The sanitize rules that no field mark explains, one per message type.
#pragma once

#include <google/protobuf/descriptor.h>

#include <span>
#include <string_view>

#include "core/error.h"
#include "schema/sanitize/plan.h"

namespace schema::sanitize {

struct HookRule {
  std::string_view type;  // full name of the message type
  // Binds the rule to the type's descriptor; fails when the type does not
  // have the shape the rule expects.
  core::Result<Hook> (*bind)(const google::protobuf::Descriptor* type);
};

// Every hand-written rule.
std::span<const HookRule> HookRules();

}  // namespace schema::sanitize
