/*
 * Defines how a ResponseError reads and is recognised, and the shared objects behind the
 * catalogue. The entries are namespace-scope objects filled by function calls before main, top to
 * bottom, so a static initialiser in another source file cannot rely on them yet.
 */
#include "service/base/errors/response.h"

namespace svc::errors {

// A cause replaces Message and is not appended to it; read the field directly when both matter.
std::string ResponseError::Error() const { return ERR != nullptr ? ERR->Error() : Message; }

std::shared_ptr<const ResponseError> UnWrapResponse(const errors::Error& error) {
  return As<ResponseError>(error);  // ResponseError is final: only the exact kind matches
}

// The texts are format strings, so a literal brace in one must be doubled.
const std::shared_ptr<const ResponseError> ErrBadRequest = New400Response("请求发生错误");
const std::shared_ptr<const ResponseError> ErrInvalidParent = New400Response("无效的父级节点");
const std::shared_ptr<const ResponseError> ErrNotAllowDeleteWithChild =
    New400Response("含有子级，不能删除");
const std::shared_ptr<const ResponseError> ErrNotAllowDelete = New400Response("资源不允许删除");
const std::shared_ptr<const ResponseError> ErrInvalidUserName = New400Response("无效的用户名");
const std::shared_ptr<const ResponseError> ErrInvalidPassword = New400Response("无效的密码");
const std::shared_ptr<const ResponseError> ErrInvalidUser = New400Response("无效的用户");
const std::shared_ptr<const ResponseError> ErrUserDisable =
    New400Response("用户被禁用，请联系管理员");
// Code comes first, then StatusCode, unlike the ResponseError constructor, which takes the status
// last.
const std::shared_ptr<const ResponseError> ErrNoPerm = NewResponse(401, 401, "无访问权限");
const std::shared_ptr<const ResponseError> ErrInvalidToken = NewResponse(401, 401, "令牌失效");
const std::shared_ptr<const ResponseError> ErrNotToken = NewResponse(401, 401, "未找到令牌");
const std::shared_ptr<const ResponseError> ErrNotFound = NewResponse(404, 404, "资源不存在");
const std::shared_ptr<const ResponseError> ErrMethodNotAllow =
    NewResponse(405, 405, "方法不被允许");
const std::shared_ptr<const ResponseError> ErrTooManyRequests =
    NewResponse(429, 429, "请求过于频繁");
const std::shared_ptr<const ResponseError> ErrInternalServer =
    NewResponse(500, 500, "服务器发生错误");

}  // namespace svc::errors
