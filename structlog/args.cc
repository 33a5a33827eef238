/*
 * Stores a message argument: a temporary is deep-copied into shared ownership, and borrowed and
 * owned messages are read back through one plain pointer.
 */
#include "structlog/args.h"

namespace structlog {

Arg::Arg(Message&& m) {
  // New() creates an empty message of the argument's dynamic type, which CopyFrom requires.
  std::shared_ptr<Message> copy(m.New());
  copy->CopyFrom(m);
  value_ = std::shared_ptr<const Message>(std::move(copy));
}

const Arg::Message* Arg::AsMessage() const {
  if (const auto* borrowed = std::get_if<const Message*>(&value_)) return *borrowed;
  if (const auto* owned = std::get_if<std::shared_ptr<const Message>>(&value_)) {
    return owned->get();
  }
  return nullptr;
}

}  // namespace structlog
