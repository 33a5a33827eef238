/*
 * Replaces message arguments by private copies or masked text before they are logged, passing
 * other arguments through.
 */
#include "structlog/sanitize_args.h"

#include "schema/sanitize/sanitize.h"
#include "schema/text.h"

namespace structlog {

Arg Sanitize(const Arg& value) {
  const google::protobuf::Message* message = value.AsMessage();
  if (message == nullptr) return value;
  // New() makes an empty message of the argument's concrete type, which is known only at run time.
  std::unique_ptr<google::protobuf::Message> copy(message->New());
  copy->CopyFrom(*message);
  if (!schema::sanitize::HasSanitize(copy->GetDescriptor())) {
    return Arg(std::shared_ptr<const google::protobuf::Message>(std::move(copy)));
  }
  schema::sanitize::Sanitize_(copy.get());
  return Arg(schema::String(*copy));
}

void SanitizeArgs(Args& args) {
  for (Arg& arg : args) arg = Sanitize(arg);
}

}  // namespace structlog
