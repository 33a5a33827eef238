/*
 * Turns the field_behavior marks of message fields, and the hand-written rules, into one Plan per
 * message type. PlanFor searches a published table without a lock; on a miss Store::Build takes
 * the mutex, gathers the files not planned yet and hands their types to a Builder. The builder
 * reads what each type has of its own, spreads the flags to the types that hold it, and writes the
 * steps last, when the flags are final. Build then publishes a larger copy of the table. Plans
 * point at one another, so their addresses must not change.
 */
#include "schema/sanitize/plan.h"

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "annotations/field_behavior.pb.h"
#include "core/mutex.h"
#include "schema/file_tables.h"
#include "schema/registration.h"
#include "schema/sanitize/hooks.h"

namespace schema::sanitize {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

struct Marks {
  bool auth_id = false;
  bool sanitize = false;
  bool pii = false;
  bool sanitize_field = false;
};

// One field can carry several values. Their order and repeats make no difference, since a value
// can only turn its flag on.
Marks ReadMarks(const FieldDescriptor* field) {
  Marks marks;
  const auto& options = field->options();
  const int n = options.ExtensionSize(api::annotations::field_behavior);
  for (int i = 0; i < n; ++i) {
    switch (options.GetExtension(api::annotations::field_behavior, i)) {
      case api::annotations::AUTH_ID:
        marks.auth_id = true;
        break;
      case api::annotations::SANITIZE:
        marks.sanitize = true;
        break;
      case api::annotations::PII:
        marks.pii = true;
        break;
      case api::annotations::SANITIZE_FIELD:
        marks.sanitize_field = true;
        break;
      default:  // RUN_ID and unknown values have no method
        break;
    }
  }
  return marks;
}

bool IsMessage(const FieldDescriptor* field) {
  return field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
}

// A message field through which sanitizing and the id search may pass: maps
// are never entered.
bool IsEdge(const FieldDescriptor* field) { return IsMessage(field) && !field->is_map(); }

// The map test comes first because a map field is also a repeated message field and would
// otherwise be reported as a list of its entry type.
std::string KindOf(const FieldDescriptor* field) {
  if (field->is_map()) return "a map field";
  std::string type = IsMessage(field) ? std::string(field->message_type()->full_name())
                                      : std::string(field->type_name());
  if (field->is_repeated()) return "a repeated field of type " + type;
  return "a field of type " + type;
}

std::string Problem(const FieldDescriptor* field, std::string_view what) {
  return std::string(field->full_name()) + ": " + std::string(what);
}

// Owns the plans and the tables that find them. A writer holds mu_ and publishes a new table
// instead of changing the current one, so readers need only the atomic pointer.
class Store {
 public:
  static Store& Get() {
    static auto* store = new Store();  // never destroyed: plans are used until exit
    return *store;
  }

  // Null means not planned yet. The acquire load pairs with the release store in Build: a reader
  // that sees a table also sees the finished plans behind it.
  const Plan* Find(const Descriptor* type) const {
    const Table* table = table_.load(std::memory_order_acquire);
    auto it = table->find(type);
    return it == table->end() ? nullptr : it->second;
  }

  const Plan* Build(const Descriptor* type);

 private:
  using Table = std::unordered_map<const Descriptor*, const Plan*>;

  // Publishes an empty table, so Find has one to search before the first Build.
  Store() {
    tables_.push_back(std::make_unique<Table>());
    table_.store(tables_.back().get(), std::memory_order_release);
  }

  std::vector<const FileDescriptor*> NewFiles(const Descriptor* type) REQUIRES(mu_);

  std::atomic<const Table*> table_;
  core::Mutex mu_;  // readers use table_ alone
  // A deque, because adding at its end leaves earlier plans in place; tables, steps and callers of
  // PlanFor all keep pointers to them.
  std::deque<Plan> plans_ GUARDED_BY(mu_);
  // Kept because a reader may still be searching a table it loaded before a newer one was
  // published.
  std::vector<std::unique_ptr<const Table>> tables_ GUARDED_BY(mu_);  // every table ever published
  std::unordered_set<const FileDescriptor*> files_ GUARDED_BY(mu_);  // files whose types have plans
};

// The files not planned yet that `type` can reach through imports: its own
// file's closure and, for the generated pool, every registered schema file,
// so that the usual first call plans the whole program at once.
std::vector<const FileDescriptor*> Store::NewFiles(const Descriptor* type) {
  std::vector<const FileDescriptor*> pending{type->file()};
  if (type->file()->pool() == DescriptorPool::generated_pool()) {
    for (const std::string& path : RegisteredFiles()) {
      if (const FileDescriptor* file = RegisteredFile(path)) pending.push_back(file);
    }
  }
  std::vector<const FileDescriptor*> found;
  while (!pending.empty()) {
    const FileDescriptor* file = pending.back();
    pending.pop_back();
    // The insert both tests and records, so a file imported along two paths is planned once. When
    // the loop ends, each recorded file has its whole import closure recorded too.
    if (!files_.insert(file).second) continue;
    found.push_back(file);
    for (int i = 0; i < file->dependency_count(); ++i) pending.push_back(file->dependency(i));
  }
  return found;
}

// Makes the plans of one batch of types. The whole batch must be added before Run, because its
// types can refer to one another in either direction and Lookup finds only what was added. Plans
// of earlier batches, in old_, are read but not changed.
class Builder {
 public:
  Builder(std::deque<Plan>& plans, const std::unordered_map<const Descriptor*, const Plan*>& old)
      : plans_(plans), old_(old) {}

  void Add(const Descriptor* type) {
    plans_.emplace_back();
    plans_.back().type = type;
    fresh_.emplace(type, &plans_.back());
    order_.push_back(&plans_.back());
  }

  // The order matters: the step builders read the flags of child types. Written before Propagate,
  // a step would be missing for a child whose only secret lies a level further down.
  void Run() {
    for (Plan* plan : order_) ReadOwn(*plan);
    Propagate(&Plan::sanitize);
    Propagate(&Plan::pii);
    Propagate(&Plan::auth_resource_ids);
    for (Plan* plan : order_) {
      if (plan->sanitize) BuildSanitizeSteps(*plan);
      if (plan->auth_resource_ids) BuildIdSteps(*plan);
    }
  }

  const std::vector<Plan*>& Plans() const { return order_; }

 private:
  static bool IsMapEntry(const Plan& plan) { return plan.type->options().map_entry(); }

  const Plan* Lookup(const Descriptor* type) const {
    if (auto it = fresh_.find(type); it != fresh_.end()) return it->second;
    if (auto it = old_.find(type); it != old_.end()) return it->second;
    return nullptr;  // unreachable: a field's type is always in its file's imports
  }

  // What the type's own fields and the hand-written rules give.
  void ReadOwn(Plan& plan) {
    if (IsMapEntry(plan)) return;  // a map's entries are not messages of the schema
    for (int i = 0; i < plan.type->field_count(); ++i) {
      const FieldDescriptor* field = plan.type->field(i);
      const Marks marks = ReadMarks(field);
      // A mark that the rules turn out not to cover raises the flag as well; without it
      // BuildSanitizeSteps would not run and the field would be neither reported nor cleared.
      if (marks.sanitize || marks.sanitize_field) plan.sanitize = true;
      if (marks.pii) plan.pii = true;
      if (!marks.auth_id) continue;
      // Ids are read with GetString, which needs a singular string. Bytes fields pass this test
      // too, as they share the C++ type.
      if (field->cpp_type() != FieldDescriptor::CPPTYPE_STRING || field->is_repeated()) {
        plan.problems.push_back(Problem(field, "AUTH_ID on " + KindOf(field)));
      } else if (plan.auth_id != nullptr) {
        plan.problems.push_back(
            Problem(field, "a second AUTH_ID field (the first is " + plan.auth_id->name() + ")"));
      } else {
        plan.auth_id = field;
      }
    }
    if (plan.auth_id != nullptr) plan.auth_resource_ids = true;
    for (const HookRule& rule : HookRules()) {
      if (plan.type->full_name() != rule.type) continue;
      auto hook = rule.bind(plan.type);
      if (!hook) {
        // Without its hook the type keeps only what its marks give, so the flag is not raised
        // here.
        plan.problems.push_back(std::string(plan.type->full_name()) + ": " +
                                hook.error().Message());
        continue;
      }
      plan.hook = std::move(*hook);
      plan.sanitize = true;
    }
  }

  // Least fixed point of `flag` over the message fields: a type has it when
  // it has it of its own or a field's type has it. Cycles need no care: a
  // type is raised once, then its holders are.
  void Propagate(bool Plan::*flag) {
    // The edges reversed: for each new type, the new types with a field of it. A holder with two
    // such fields is listed twice, and the flag test below skips the second.
    std::unordered_map<const Plan*, std::vector<Plan*>> holders;
    std::vector<Plan*> raised;
    for (Plan* plan : order_) {
      if (IsMapEntry(*plan)) continue;
      for (int i = 0; i < plan->type->field_count(); ++i) {
        const FieldDescriptor* field = plan->type->field(i);
        if (!IsEdge(field)) continue;
        const Plan* child = Lookup(field->message_type());
        if (child == nullptr) continue;
        // An old child's flag is final, since its imports were planned with it and cannot lead to
        // a new type. A new child may be raised later, so its holder is noted instead.
        if (fresh_.contains(child->type)) {
          holders[child].push_back(plan);
        } else if (child->*flag) {
          plan->*flag = true;
        }
      }
      if (plan->*flag) raised.push_back(plan);
    }
    // If A holds B, B holds C and only C has the flag, C starts here alone, raises B, and B raises
    // A. If C also holds A, the walk stops there, because C is already raised. A plan enters the
    // list at most once, so the loop ends.
    while (!raised.empty()) {
      const Plan* child = raised.back();
      raised.pop_back();
      auto it = holders.find(child);
      if (it == holders.end()) continue;
      for (Plan* holder : it->second) {
        if (holder->*flag) continue;
        holder->*flag = true;
        raised.push_back(holder);
      }
    }
  }

  // Gives a field at most one step. A field with no mark still gets a visit when its type has
  // something to sanitize, so a holder need not repeat the marks of what it holds.
  void BuildSanitizeSteps(Plan& plan) {
    for (int i = 0; i < plan.type->field_count(); ++i) {
      const FieldDescriptor* field = plan.type->field(i);
      const Marks marks = ReadMarks(field);
      const Plan* child = IsEdge(field) ? Lookup(field->message_type()) : nullptr;
      auto visit = [&] {
        plan.sanitize_steps.push_back(
            {field, field->is_repeated() ? StepKind::kVisitEach : StepKind::kVisitOne, child});
      };
      // What the rules do not cover is cleared: a field marked secret must
      // not show, whatever its kind.
      auto uncovered = [&](std::string_view what) {
        plan.problems.push_back(Problem(field, what));
        plan.sanitize_steps.push_back({field, StepKind::kClear, nullptr});
      };
      if (marks.sanitize && marks.sanitize_field) {
        uncovered("both SANITIZE and SANITIZE_FIELD");
      } else if (marks.sanitize_field) {
        if (IsMessage(field) && !field->is_repeated()) {
          plan.sanitize_steps.push_back({field, StepKind::kClear, nullptr});
        } else {
          uncovered("SANITIZE_FIELD on " + KindOf(field));
        }
      } else if (marks.sanitize) {
        // NOLINTNEXTLINE(bugprone-branch-clone): a map counts as a message, so it goes first
        if (field->is_map()) {
          uncovered("SANITIZE on " + KindOf(field));
        } else if (IsMessage(field)) {
          // Asked before the child's flag so that the problem names the payload: it is serialized
          // bytes, and no field of Any leads to the type inside.
          if (field->message_type()->well_known_type() == Descriptor::WELLKNOWNTYPE_ANY) {
            uncovered("SANITIZE on " + KindOf(field) + ", whose payload is not visited");
          } else if (child == nullptr || !child->sanitize) {
            uncovered("SANITIZE on " + KindOf(field) + ", whose type has nothing to sanitize");
          } else {
            visit();
          }
        } else if (field->is_repeated()) {
          uncovered("SANITIZE on " + KindOf(field));
        } else if (field->type() == FieldDescriptor::TYPE_STRING) {
          plan.sanitize_steps.push_back({field, StepKind::kMaskText, nullptr});
        } else if (field->type() == FieldDescriptor::TYPE_BYTES) {
          plan.sanitize_steps.push_back({field, StepKind::kEmptyBytes, nullptr});
        } else {
          uncovered("SANITIZE on " + KindOf(field));
        }
      } else if (child != nullptr && child->sanitize) {
        visit();
      }
    }
  }

  // The type's own id is not a step; it stays in auth_id, which CollectIds reads before following
  // these.
  void BuildIdSteps(Plan& plan) {
    for (int i = 0; i < plan.type->field_count(); ++i) {
      const FieldDescriptor* field = plan.type->field(i);
      if (!IsEdge(field)) continue;
      const Plan* child = Lookup(field->message_type());
      if (child != nullptr && child->auth_resource_ids) plan.id_steps.push_back({field, child});
    }
  }

  std::deque<Plan>& plans_;
  const std::unordered_map<const Descriptor*, const Plan*>& old_;
  std::unordered_map<const Descriptor*, Plan*> fresh_;
  std::vector<Plan*> order_;
};

const Plan* Store::Build(const Descriptor* type) {
  core::MutexLock lock(mu_);
  // Another thread may have built the plan while this one waited for the lock.
  if (const Plan* plan = Find(type)) return plan;
  // Relaxed is enough here, since later stores to table_ happen only under mu_, which is held.
  const Table& old = *table_.load(std::memory_order_relaxed);
  Builder builder(plans_, old);
  for (const FileDescriptor* file : NewFiles(type)) {
    for (const Descriptor* t : MessageInfos(file)) builder.Add(t);
  }
  builder.Run();
  auto table = std::make_unique<Table>(old);
  for (const Plan* plan : builder.Plans()) table->emplace(plan->type, plan);
  tables_.push_back(std::move(table));
  // Comes after Run and the filling of the table: from this store on, readers use the plans
  // without a lock.
  table_.store(tables_.back().get(), std::memory_order_release);
  return Find(type);
}

}  // namespace

const Plan* PlanFor(const Descriptor* type) {
  if (type == nullptr) return nullptr;
  Store& store = Store::Get();
  if (const Plan* plan = store.Find(type)) return plan;
  return store.Build(type);
}

}  // namespace schema::sanitize
