// Context fields: key-value pairs of the calling thread that every event it
// logs carries (over the caller keys and the event's own data).
//
// Each thread has its own slot. A thread started with SpawnWithContext
// starts with a copy of its parent's fields; a plain std::thread (or any
// other way of starting one) starts with none. Changing the fields of one
// thread never changes another's.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace structlog {

using Fields = std::map<std::string, std::string>;

// The calling thread's fields; null when it has none.
std::shared_ptr<const Fields> ContextFields();
void SetContextFields(Fields fields);
void ClearContextFields();

// Sets the calling thread's fields for its lifetime and puts the previous
// ones back when it ends.
class ContextFieldsScope {
 public:
  explicit ContextFieldsScope(Fields fields);
  ~ContextFieldsScope();
  ContextFieldsScope(const ContextFieldsScope&) = delete;
  ContextFieldsScope& operator=(const ContextFieldsScope&) = delete;

 private:
  std::shared_ptr<const Fields> previous_;
};

namespace detail {
void AdoptContextFields(std::shared_ptr<const Fields> fields);
}

// A thread running `fn(args...)` that starts with the calling thread's
// context fields. Join it like any other.
template <class Fn, class... A>
std::thread SpawnWithContext(Fn&& fn, A&&... args) {
  return std::thread(
      [fields = ContextFields()](auto&& f, auto&&... a) {
        detail::AdoptContextFields(fields);
        std::forward<decltype(f)>(f)(std::forward<decltype(a)>(a)...);
      },
      std::forward<Fn>(fn), std::forward<A>(args)...);
}

}  // namespace structlog
