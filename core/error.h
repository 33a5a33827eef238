// Errors as values.
//
// An Error is an immutable, cheaply copied handle to a message and the errors
// it wraps. Wrapping keeps the cause, so a sentinel created once with
// Error::New is still recognised by identity (Is) after any number of context
// prefixes, and a typed detail attached with Error::WithDetail is still found
// by As<T>. Join collects several errors, as clean-up paths do.
//
// Rule of this code base: a function that can fail returns Result<T> (or
// Status); it throws nothing, and its caller looks at what it returned (the
// compiler holds it to that). Exceptions of the libraries we use are caught
// at the call site and become an Error there.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {

// A typed payload carried by an error (an HTTP status, a silent marker, ...).
// Subclass it and find it again with Error::As<T>.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A new error with its own identity: use it once for a sentinel and compare
  // later errors against it with Is.
  static Error New(std::string message);
  // A new error that carries a typed detail.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail);
  // An error whose full text is `message` and whose cause is `cause`, for a
  // message that holds the cause's text anywhere, not only at its end
  // ("<cause> for <what> <name>").
  static Error Wrapped(std::string message, Error cause);
  // The same with a typed detail on the wrapping layer.
  static Error Wrapped(std::string message, Error cause, std::shared_ptr<const ErrorDetail> detail);
  // Several errors as one; their messages joined by line breaks. Is and As
  // search every member.
  static Error Join(std::vector<Error> errors);

  const std::string& Message() const { return node_->message; }
  // The errors this one wraps (one for a wrap, many for a join, none for a leaf).
  const std::vector<Error>& Causes() const { return node_->causes; }

  // True when this error or any error it wraps is `target` itself.
  bool Is(const Error& target) const;

  // The first detail of type T found in this error or any error it wraps.
  template <class T>
  const T* As() const {
    if (auto* d = dynamic_cast<const T*>(node_->detail.get())) return d;
    for (const Error& c : node_->causes) {
      if (const T* d = c.As<T>()) return d;
    }
    return nullptr;
  }

  // Identity: two handles to the same error.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// "context: cause", the common form: the context, then the cause's text.
Error Wrap(const Error& cause, std::string_view context);

// A value or the error that kept it from being made. It is std::expected
// with one addition: a result cannot be dropped unseen. A caller that has a
// reason to ignore a failure says so with a (void) cast and a comment why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(Base b) : Base(std::move(b)) {}
};
// Nothing, or the error of an operation that failed.
using Status = Result<void>;

// Join that returns nothing for an empty list.
Status JoinAll(std::vector<Error> errors);

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}
inline Status Ok() { return {}; }

// Adds a context prefix to the error of a failed result, passing success through.
template <class T>
Result<T> WrapResult(Result<T> r, std::string_view context) {
  if (r) return r;
  return std::unexpected<Error>(Wrap(r.error(), context));
}

}  // namespace core
