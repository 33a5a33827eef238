// The argument list of the formatting operations: a type-erased value per
// argument that the sanitizer can rewrite in place.
//
// An argument is null, a signed or unsigned integer, a floating-point
// number, a boolean, a text, a duration, an error, or a protobuf message.
// A message is borrowed from the caller (it must outlive the call; a
// temporary one is copied) until the sanitizer replaces it by the text of a
// sanitized copy, or by a copy of its own when its type has nothing to
// sanitize.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"

namespace structlog {

class Arg {
 public:
  using Message = google::protobuf::Message;
  using Value = std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string,
                             std::chrono::nanoseconds, core::Error, const Message*,
                             std::shared_ptr<const Message>>;

  Arg() = default;
  Arg(std::nullptr_t) {}
  Arg(bool b) : value_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg(T i)
      : value_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Arg(T u) : value_(static_cast<uint64_t>(u)) {}
  Arg(char c) : value_(std::string(1, c)) {}
  Arg(double d) : value_(d) {}
  Arg(float f) : value_(static_cast<double>(f)) {}
  Arg(const char* s) {
    if (s != nullptr) value_ = std::string(s);
  }
  Arg(std::string s) : value_(std::move(s)) {}
  Arg(std::string_view s) : value_(std::string(s)) {}
  template <class Rep, class Period>
  Arg(std::chrono::duration<Rep, Period> d)
      : value_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Arg(core::Error e) : value_(std::move(e)) {}
  // A null error is a null argument.
  Arg(const std::optional<core::Error>& e) {
    if (e) value_ = *e;
  }
  Arg(const Message& m) : value_(&m) {}
  // A temporary message is copied, since it ends before the call does.
  Arg(Message&& m);
  // A null message is a null argument.
  Arg(const Message* m) {
    if (m != nullptr) value_ = m;
  }
  Arg(std::shared_ptr<const Message> m) {
    if (m != nullptr) value_ = std::move(m);
  }

  const Value& value() const { return value_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(value_); }
  // The message held, borrowed or owned; null for every other kind.
  const Message* AsMessage() const;

 private:
  Value value_;
};

using Args = std::vector<Arg>;

}  // namespace structlog
