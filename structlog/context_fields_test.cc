/*
 * Checks that a thread's fields can be set, cleared and scoped, and that they pass to threads
 * started with SpawnWithContext but not to a plain std::thread. Each child is joined before its
 * results are compared, so the captured locals need no lock.
 */
#include "structlog/context_fields.h"

#include <gtest/gtest.h>

#include <thread>

namespace structlog {
namespace {

Fields Current() {
  auto f = ContextFields();
  return f ? *f : Fields{};
}

TEST(ContextFields, SetClearAndScope) {
  ClearContextFields();
  EXPECT_EQ(ContextFields(), nullptr);
  SetContextFields({{"job", "1"}});
  EXPECT_EQ(Current(), (Fields{{"job", "1"}}));
  {
    ContextFieldsScope scope(Fields{{"step", "2"}});
    EXPECT_EQ(Current(), (Fields{{"step", "2"}}));
  }
  EXPECT_EQ(Current(), (Fields{{"job", "1"}}));
  ClearContextFields();
  { ContextFieldsScope scope(Fields{{"a", "b"}}); }
  // The scope saved a null slot, so it puts back null and not an empty map, a difference Current()
  // would hide.
  EXPECT_EQ(ContextFields(), nullptr);
}

TEST(ContextFields, ChildrenOfTheSpawnHelperInheritACopy) {
  ContextFieldsScope parent(Fields{{"job", "1"}});
  // The plain thread's map starts non-empty, so the empty check at the end also proves that the
  // thread wrote to it.
  Fields seen_by_child, after_child_change, seen_by_plain_thread{{"unset", "yes"}};
  auto child = SpawnWithContext(
      [&](int n) {
        seen_by_child = Current();
        SetContextFields({{"job", std::to_string(n)}});
        after_child_change = Current();
        // A grandchild inherits what its own parent holds now.
        auto grandchild =
            SpawnWithContext([&] { after_child_change["grandchild"] = Current()["job"]; });
        ASSERT_TRUE(grandchild) << grandchild.error().Message();
        grandchild->Join();
      },
      7);
  ASSERT_TRUE(child) << child.error().Message();
  child->Join();
  std::thread plain([&] { seen_by_plain_thread = Current(); });
  plain.join();

  EXPECT_EQ(seen_by_child, (Fields{{"job", "1"}}));
  EXPECT_EQ(after_child_change, (Fields{{"job", "7"}, {"grandchild", "7"}}));
  EXPECT_EQ(Current(), (Fields{{"job", "1"}}));  // nothing leaked back
  EXPECT_TRUE(seen_by_plain_thread.empty());
}

}  // namespace
}  // namespace structlog
