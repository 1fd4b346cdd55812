/*
 * Exercises the registry through its public functions: an absent name looks up as null, a first
 * registration succeeds, and a second one under the same name is refused while the first document
 * stays.
 */
#include "service/web/apidoc/registry.h"

#include <gtest/gtest.h>

namespace svc::apidoc {
namespace {

class FixedDoc : public Doc {
 public:
  explicit FixedDoc(std::string text) : text_(std::move(text)) {}
  errors::Result<std::string> ReadDoc() const override { return text_; }

 private:
  std::string text_;
};

TEST(Registry, KeepsTheFirstDocumentUnderAName) {
  // Static because the registry keeps the address of a document, not a copy, and its entry
  // outlives this test.
  static const FixedDoc first("{\"first\":1}");
  static const FixedDoc second("{\"second\":2}");
  EXPECT_EQ(Lookup("registry-test"), nullptr);
  ASSERT_EQ(Register("registry-test", first), nullptr);
  const errors::Error refused = Register("registry-test", second);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Error(), "api document \"registry-test\" is already registered");
  EXPECT_EQ(Lookup("registry-test"), &first);
  EXPECT_EQ(Lookup("registry-test2"), nullptr);
  ASSERT_EQ(Register("registry-test2", second), nullptr);
  EXPECT_EQ(Lookup("registry-test2"), &second);
}

}  // namespace
}  // namespace svc::apidoc
