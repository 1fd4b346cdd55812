#include "service/base/contextx/context.h"

#include <gtest/gtest.h>

namespace svc::contextx {
namespace {

const char key_a = 0;
const char key_b = 0;

TEST(ContextTest, DerivingLeavesTheParentUnchanged) {
  Context root;
  Context child = root.With(&key_a, std::string("one"));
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
  EXPECT_EQ(FromTraceID(ctx), "");
}

TEST(ContextTest, TraceIDBinding) { EXPECT_EQ(FromTraceID(NewTraceID(Context(), "abc")), "abc"); }

}  // namespace
}  // namespace svc::contextx
