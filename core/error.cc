/*
 * Builds errors as shared, constant nodes and searches the tree that their causes form. Each
 * factory call makes a new node, while copying an Error shares the node it has, which is why Is
 * can compare pointers.
 */
#include "core/error.h"

namespace core {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, nullptr}));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, std::move(detail)}));
}

Error Error::Wrapped(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {std::move(cause)}, nullptr}));
}

Error Error::Wrapped(std::string message, Error cause, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), {std::move(cause)}, std::move(detail)}));
}

Error Error::Join(std::vector<Error> errors) {
  // The text is put together before the list is moved into the node.
  std::string message;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) message += '\n';
    message += errors[i].Message();
  }
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(errors), nullptr}));
}

bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  // Searches depth first through wraps and joins alike, ending at errors without causes.
  for (const Error& c : node_->causes) {
    if (c.Is(target)) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string message(context);
  message += ": ";
  message += cause.Message();
  return Error::Wrapped(std::move(message), cause);
}

Status JoinAll(std::vector<Error> errors) {
  // A clean-up that collected no errors is a success, not an error with an empty message.
  if (errors.empty()) return {};
  return std::unexpected<Error>(Error::Join(std::move(errors)));
}

}  // namespace core
