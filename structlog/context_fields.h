// Context fields: key-value pairs of the calling thread that every event it
// logs carries (over the caller keys and the event's own data).
//
// Each thread has its own slot. A task started with SpawnWithContext
// starts with a copy of its parent's fields; one started any other way
// (core::Task::Start, a plain thread) starts with none. Changing the fields of one
// thread never changes another's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/sync.h"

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

// A task running `fn(args...)` that starts with the calling thread's
// context fields, or the error of core::Task::Start.
template <class Fn, class... A>
core::Result<core::Task> SpawnWithContext(Fn&& fn, A&&... args) {
  return core::Task::Start(
      [fields = ContextFields(),
       call = std::bind_front(std::forward<Fn>(fn), std::forward<A>(args)...)]() mutable {
        detail::AdoptContextFields(fields);
        call();
      });
}

}  // namespace structlog
