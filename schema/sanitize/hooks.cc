#include "schema/sanitize/hooks.h"

#include <array>
#include <string>

namespace schema::sanitize {
namespace {

using core::Fail;
using core::Result;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// A secret property shows that it is secret and nothing else: its name,
// description and resource id can give the secret away as well as its value.
// A property that is not secret is left to its marks, which mask a credential.
Result<Hook> BindProperty(const Descriptor* type) {
  const FieldDescriptor* is_secret = type->FindFieldByName("is_secret");
  if (is_secret == nullptr || is_secret->type() != FieldDescriptor::TYPE_BOOL ||
      is_secret->is_repeated()) {
    return Fail("the hand-written sanitize rule needs a bool field is_secret");
  }
  return Hook([is_secret](Message& m) {
    const auto* reflection = m.GetReflection();
    if (!reflection->GetBool(m, is_secret)) return false;
    m.Clear();
    reflection->SetBool(&m, is_secret, true);
    return true;
  });
}

constexpr std::array kRules = {
    HookRule{"api.Property", &BindProperty},
};

}  // namespace

std::span<const HookRule> HookRules() { return kRules; }

}  // namespace schema::sanitize
