/*
 * Checks lookup, hiding and typing of bindings, then the rule that a nested deadline can only
 * shorten. The deadline cases use offsets from one starting time, so nothing has to wait and a
 * deadline may lie in the past.
 */
#include "service/base/contextx/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace svc::contextx {
namespace {

// Both hold the same value, so the tests also depend on keys being told apart by address.
const char key_a = 0;
const char key_b = 0;

TEST(ContextTest, DerivingLeavesTheParentUnchanged) {
  Context root;
  Context child = root.With(&key_a, std::string("one"));
  // Binding the same key again hides "one" from the grandchild only; the child still reads it.
  Context grandchild = child.With(&key_a, std::string("two"));
  EXPECT_EQ(root.Find(&key_a), nullptr);
  EXPECT_EQ(*child.Value<std::string>(&key_a), "one");
  EXPECT_EQ(*grandchild.Value<std::string>(&key_a), "two");
  EXPECT_EQ(grandchild.Find(&key_b), nullptr);
}

TEST(ContextTest, AValueOfAnotherKindReadsAsAbsent) {
  Context ctx = Context().With(&key_a, 42);
  EXPECT_NE(ctx.Find(&key_a), nullptr);
  EXPECT_EQ(ctx.Value<std::string>(&key_a), nullptr);
  // FromTraceID looks under its own key, which is not bound here, and turns the missing value into
  // an empty string.
  EXPECT_EQ(FromTraceID(ctx), "");
}

TEST(ContextTest, TraceIDBinding) { EXPECT_EQ(FromTraceID(NewTraceID(Context(), "abc")), "abc"); }

TEST(DeadlineTest, TheNearestBindingOnlyEverShortens) {
  using std::chrono::seconds;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::vector<seconds> bound;  // deadlines bound in this order, as offsets from start
    std::optional<seconds> want;
  } const cases[] = {
      {"none bound", {}, std::nullopt},
      {"one bound", {seconds(5)}, seconds(5)},
      {"one already passed", {seconds(-5)}, seconds(-5)},
      {"a nested earlier one shortens", {seconds(10), seconds(3)}, seconds(3)},
      {"a nested later one does not extend", {seconds(3), seconds(10)}, seconds(3)},
      {"the earliest of several wins",
       {seconds(8), seconds(2), seconds(20), seconds(4)},
       seconds(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    // Each step derives from the one before. For the offsets 8, 2, 20 and 4 the bound deadlines
    // are 8, 2, 2 and 2 seconds, so the nearest is also the earliest.
    for (seconds offset : c.bound) ctx = WithDeadline(ctx, start + offset);
    std::optional<std::chrono::steady_clock::time_point> got = DeadlineOf(ctx);
    // This must stop the test on a mismatch, since reading an empty optional below would be
    // undefined.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got - start, *c.want);
    }
  }
}

TEST(DeadlineTest, DerivingKeepsTheParentAndOtherBindings) {
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  Context parent = WithDeadline(NewTraceID(Context(), "abc"), start + std::chrono::seconds(10));
  // The child's chain is "def", 1 s, 10 s, "abc" from newest to oldest, so each lookup has to pass
  // bindings of the other key and stop at the nearest of its own.
  Context child = NewTraceID(WithDeadline(parent, start + std::chrono::seconds(1)), "def");
  EXPECT_EQ(DeadlineOf(parent), start + std::chrono::seconds(10));
  EXPECT_EQ(FromTraceID(parent), "abc");
  EXPECT_EQ(DeadlineOf(child), start + std::chrono::seconds(1));
  EXPECT_EQ(FromTraceID(child), "def");
  EXPECT_EQ(DeadlineOf(NewTraceID(Context(), "x")), std::nullopt);
}

}  // namespace
}  // namespace svc::contextx
