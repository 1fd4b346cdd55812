/*
 * Pins the exact JSON text of the answer bodies, member order and escaping included.
 */
#include "service/web/response/schema.h"

#include <gtest/gtest.h>

#include "service/json/json.h"

namespace svc::response {
namespace {

TEST(SchemaTest, BodiesEncodeWithTheirMemberNamesInOrder) {
  json::Encoded error = json::Marshal(ErrorItem{404, "资源不存在"});
  ASSERT_EQ(error.error(), nullptr);
  EXPECT_EQ(error.value(), R"({"code":404,"message":"资源不存在"})");

  json::Encoded ok = json::Marshal(StatusResult{OKStatus});
  ASSERT_EQ(ok.error(), nullptr);
  EXPECT_EQ(ok.value(), R"({"status":"OK"})");
}

TEST(SchemaTest, MessageTextIsEscapedAsAJsonString) {
  json::Encoded error = json::Marshal(ErrorItem{400, "a \"b\" <c>"});
  ASSERT_EQ(error.error(), nullptr);
  EXPECT_EQ(error.value(), R"({"code":400,"message":"a \"b\" \u003cc\u003e"})");
}

}  // namespace
}  // namespace svc::response
