/*
 * Applies the plans to actual messages through reflection. Sanitize copies a message and passes
 * the copy to Sanitize_, which changes it in place by walking the steps of its plan and those of
 * its children. The id functions read the message without changing it, either its own id or the
 * ids of the whole tree. CheckPlan and CheckPlans turn the problems noted in the plans into
 * errors.
 */
#include "schema/sanitize/sanitize.h"

#include <string>
#include <utility>

#include "schema/file_tables.h"
#include "schema/sanitize/plan.h"

namespace schema::sanitize {
namespace {

using core::Error;
using core::Status;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Types may form cycles, but a message is a finite tree and only what is present is entered, so
// the recursion ends.
void Walk(const Plan& plan, Message& message) {
  if (plan.hook && plan.hook(message)) return;
  const Reflection* reflection = message.GetReflection();
  for (const SanitizeStep& step : plan.sanitize_steps) {
    const FieldDescriptor* field = step.field;
    switch (step.kind) {
      case StepKind::kMaskText: {
        // Setting an unset oneof member would drop the member that is set, so an absent field is
        // left alone.
        if (field->has_presence() && !reflection->HasField(message, field)) break;
        std::string scratch;
        // Empty text stays empty: a mask there would suggest a value that does not exist.
        if (!reflection->GetStringReference(message, field, &scratch).empty()) {
          reflection->SetString(&message, field, std::string(kMask));
        }
        break;
      }
      case StepKind::kEmptyBytes:
        if (field->has_presence() && !reflection->HasField(message, field)) break;
        // Set rather than cleared, so a field with presence still shows as set.
        reflection->SetString(&message, field, std::string());
        break;
      case StepKind::kClear:
        reflection->ClearField(&message, field);
        break;
      case StepKind::kVisitOne:
        // MutableMessage creates a missing message, so without this test sanitizing would add
        // fields.
        if (reflection->HasField(message, field)) {
          Walk(*step.child, *reflection->MutableMessage(&message, field));
        }
        break;
      case StepKind::kVisitEach: {
        const int n = reflection->FieldSize(message, field);
        for (int i = 0; i < n; ++i) {
          Walk(*step.child, *reflection->MutableRepeatedMessage(&message, field, i));
        }
        break;
      }
    }
  }
}

// Appends a message's own id before those of its fields, depth first. Nothing is dropped: a parent
// "a" with children "b", "b" and an unset id gives "a", "b", "b", "".
void CollectIds(const Plan& plan, const Message& message, std::vector<std::string>& out) {
  const Reflection* reflection = message.GetReflection();
  if (plan.auth_id != nullptr) out.push_back(reflection->GetString(message, plan.auth_id));
  for (const IdStep& step : plan.id_steps) {
    if (step.field->is_repeated()) {
      const int n = reflection->FieldSize(message, step.field);
      for (int i = 0; i < n; ++i) {
        CollectIds(*step.child, reflection->GetRepeatedMessage(message, step.field, i), out);
      }
    } else if (reflection->HasField(message, step.field)) {
      CollectIds(*step.child, reflection->GetMessage(message, step.field), out);
    }
  }
}

}  // namespace

Methods MethodsOf(const Descriptor* type) {
  const Plan* plan = PlanFor(type);
  if (plan == nullptr) return {};
  return {.sanitize = plan->sanitize,
          .pii = plan->pii,
          .auth_resource_id = plan->auth_id != nullptr,
          .auth_resource_ids = plan->auth_resource_ids};
}

void Sanitize_(Message* message) {
  if (message == nullptr) return;
  const Plan* plan = PlanFor(message->GetDescriptor());
  if (plan->sanitize) Walk(*plan, *message);
}

// The caller owns the copy, and gets one even when the type has nothing to sanitize. Null gives
// null.
std::unique_ptr<Message> Sanitize(const Message* message) {
  if (message == nullptr) return nullptr;
  std::unique_ptr<Message> copy(message->New());
  copy->CopyFrom(*message);
  Sanitize_(copy.get());
  return copy;
}

// Looks only at the message's own id field; ids in nested messages are left to AuthResourceIDs.
std::string AuthResourceID(const Message* message) {
  if (message == nullptr) return {};
  const Plan* plan = PlanFor(message->GetDescriptor());
  if (plan->auth_id == nullptr) return {};
  return message->GetReflection()->GetString(*message, plan->auth_id);
}

std::vector<std::string> AuthResourceIDs(const Message* message) {
  std::vector<std::string> ids;
  if (message == nullptr) return ids;
  const Plan* plan = PlanFor(message->GetDescriptor());
  if (plan->auth_resource_ids) CollectIds(*plan, *message, ids);
  return ids;
}

Status CheckPlan(const Descriptor* type) {
  const Plan* plan = PlanFor(type);
  if (plan == nullptr || plan->problems.empty()) return {};
  std::vector<Error> errors;
  errors.reserve(plan->problems.size());
  for (const std::string& problem : plan->problems) {
    errors.push_back(Error::New("sanitize plan: " + problem));
  }
  return core::JoinAll(std::move(errors));
}

// Adds one error per type with problems, however many problems that type has. With none, the
// joined result is a success.
Status CheckPlans(const FileDescriptor* file) {
  std::vector<Error> errors;
  for (const Descriptor* type : MessageInfos(file)) {
    if (auto status = CheckPlan(type); !status) errors.push_back(status.error());
  }
  return core::JoinAll(std::move(errors));
}

}  // namespace schema::sanitize
