/*
 * Checks the catalogue's fixed values, the independence of a copy, the choice between cause and
 * message as text, message formatting, and the lookup by exact kind. The tests read the shared
 * catalogue objects and leave them unchanged. Wrapper serves the lookup test as an error of
 * another kind that holds a ResponseError.
 */
#include "service/base/errors/response.h"

#include <gtest/gtest.h>

namespace svc::errors {
namespace {

TEST(CatalogueTest, EntriesAnswerWithTheirStatusAndMessage) {
  struct Case {
    const char* name;
    // Bound to the catalogue's own pointer; the table is built inside the test body, after static
    // initialisation has filled it.
    const std::shared_ptr<const ResponseError>& entry;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"ErrBadRequest", ErrBadRequest, 400, "请求发生错误"},
      {"ErrInvalidParent", ErrInvalidParent, 400, "无效的父级节点"},
      {"ErrNotAllowDeleteWithChild", ErrNotAllowDeleteWithChild, 400,
       "含有子级\xef\xbc\x8c不能删除"},
      {"ErrNotAllowDelete", ErrNotAllowDelete, 400, "资源不允许删除"},
      {"ErrInvalidUserName", ErrInvalidUserName, 400, "无效的用户名"},
      {"ErrInvalidPassword", ErrInvalidPassword, 400, "无效的密码"},
      {"ErrInvalidUser", ErrInvalidUser, 400, "无效的用户"},
      {"ErrUserDisable", ErrUserDisable, 400, "用户被禁用\xef\xbc\x8c请联系管理员"},
      {"ErrNoPerm", ErrNoPerm, 401, "无访问权限"},
      {"ErrInvalidToken", ErrInvalidToken, 401, "令牌失效"},
      {"ErrNotToken", ErrNotToken, 401, "未找到令牌"},
      {"ErrNotFound", ErrNotFound, 404, "资源不存在"},
      {"ErrMethodNotAllow", ErrMethodNotAllow, 405, "方法不被允许"},
      {"ErrTooManyRequests", ErrTooManyRequests, 429, "请求过于频繁"},
      {"ErrInternalServer", ErrInternalServer, 500, "服务器发生错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops here on a null entry, since the checks below dereference it.
    ASSERT_NE(c.entry, nullptr);
    EXPECT_EQ(c.entry->StatusCode, c.status);
    EXPECT_EQ(c.entry->Code, c.status);
    EXPECT_EQ(c.entry->Message, c.message);
    EXPECT_EQ(c.entry->Error(), c.message);
    EXPECT_EQ(c.entry->ERR, nullptr);
    EXPECT_EQ(c.entry->Key, "");
  }
}

TEST(CatalogueTest, ACopyChangesNothingShared) {
  // Copying the pointee gives a separate, non-const object; a copied shared_ptr would still point
  // at the shared entry.
  ResponseError copy = *ErrBadRequest;
  copy.ERR = Plain("cause");
  copy.Message = "changed";
  copy.StatusCode = 200;
  // The cause wins over the changed Message.
  EXPECT_EQ(copy.Error(), "cause");
  EXPECT_EQ(ErrBadRequest->Message, "请求发生错误");
  EXPECT_EQ(ErrBadRequest->StatusCode, 400);
  EXPECT_EQ(ErrBadRequest->ERR, nullptr);
}

TEST(ResponseErrorTest, TextIsTheCauseWhenThereIsOne) {
  ResponseError e(400, "message", 400);
  EXPECT_EQ(e.Error(), "message");
  // ResponseError does not override Detailed, so it falls back to Error().
  EXPECT_EQ(e.Detailed(), "message");
  e.ERR = Plain("the cause");
  EXPECT_EQ(e.Error(), "the cause");
}

TEST(ResponseErrorTest, ConstructorsFormatTheMessage) {
  const auto e = New400Response("第{}个参数错误", 7);
  EXPECT_EQ(e->Message, "第7个参数错误");
  EXPECT_EQ(e->Code, 400);
  EXPECT_EQ(e->StatusCode, 400);
  EXPECT_EQ(e->ERR, nullptr);
  EXPECT_EQ(e->Key, "");

  // Code and status differ here, so swapping the two would show, which 400 and 400 cannot.
  const auto f = NewResponse(10001, 409, "{} exists: {}", "node", format::Quote("a b"));
  EXPECT_EQ(f->Message, R"(node exists: "a b")");
  EXPECT_EQ(f->Code, 10001);
  EXPECT_EQ(f->StatusCode, 409);

  // A format is a format even without arguments: "{{" is one brace. (A printf conversion such
  // as "%d" no longer compiles; see format.h.)
  EXPECT_EQ(New400Response("{{}}")->Message, "{}");
}

// An error that carries another error inside it, like a wrapping error does.
class Wrapper final : public ErrorValue {
 public:
  // inner must not be null: Error() dereferences it.
  explicit Wrapper(errors::Error inner) : inner_(std::move(inner)) {}
  std::string Error() const override { return "outer: " + inner_->Error(); }

 private:
  errors::Error inner_;
};

TEST(UnWrapResponseTest, OnlyTheExactKindIsFound) {
  const Error response = ErrNotFound;
  // The cast shares ownership and copies nothing, so both pointers hold the same address.
  EXPECT_EQ(UnWrapResponse(response), ErrNotFound);
  EXPECT_EQ(UnWrapResponse(Plain("x")), nullptr);
  EXPECT_EQ(UnWrapResponse(nullptr), nullptr);
  const Error wrapped = std::make_shared<const Wrapper>(ErrNotFound);
  // The dynamic kind is Wrapper, so the cast fails although the text shows the inner error.
  EXPECT_EQ(UnWrapResponse(wrapped), nullptr);
  EXPECT_EQ(wrapped->Error(), "outer: 资源不存在");
}

}  // namespace
}  // namespace svc::errors
