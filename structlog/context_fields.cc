#include "structlog/context_fields.h"

namespace structlog {
namespace {

// The fields are immutable once stored, so a child can share its parent's
// map: a change is always a new map in the changing thread's slot alone.
thread_local std::shared_ptr<const Fields> slot;

}  // namespace

std::shared_ptr<const Fields> ContextFields() { return slot; }

void SetContextFields(Fields fields) { slot = std::make_shared<const Fields>(std::move(fields)); }

void ClearContextFields() { slot.reset(); }

ContextFieldsScope::ContextFieldsScope(Fields fields) : previous_(slot) {
  SetContextFields(std::move(fields));
}

ContextFieldsScope::~ContextFieldsScope() { slot = std::move(previous_); }

namespace detail {
void AdoptContextFields(std::shared_ptr<const Fields> fields) { slot = std::move(fields); }
}  // namespace detail

}  // namespace structlog
