// Errors that carry the HTTP answer they are to be given (status, code, message, optional cause
// and key), their constructors, and the fixed catalogue of common ones. Values are immutable once
// made and shared freely between threads: code that needs a changed answer works on a copy
// (`ResponseError copy = *ErrNotFound;`).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "service/base/errors/error.h"
#include "service/base/format/format.h"

namespace svc::errors {

class ResponseError final : public ErrorValue {
 public:
  ResponseError() = default;
  ResponseError(int code, std::string message, int status_code)
      : Code(code), Message(std::move(message)), StatusCode(status_code) {}

  // The cause's text when a cause is set, else Message.
  [[nodiscard]] std::string Error() const override;

  int Code = 0;         // written as "code" in the error body
  std::string Message;  // written as "message" (or under Key)
  int StatusCode = 0;   // the HTTP status of the answer
  errors::Error ERR;    // the underlying cause, or null
  std::string Key;      // when not empty, the body is {Key: Message}
};

// A new ResponseError with the message formatted (format.h), no cause and no key.
template <class... Args>
[[nodiscard]] std::shared_ptr<const ResponseError> NewResponse(
    int code, int status, format::FormatString<std::type_identity_t<const Args&>...> format,
    const Args&... args) {
  return std::make_shared<const ResponseError>(code, fmt::format(format.get(), args...), status);
}

// NewResponse with code 400 and status 400.
template <class... Args>
[[nodiscard]] std::shared_ptr<const ResponseError> New400Response(
    format::FormatString<std::type_identity_t<const Args&>...> format, const Args&... args) {
  return NewResponse<Args...>(400, 400, format, args...);
}

// The error itself when it is exactly a ResponseError (an error that wraps one does not count);
// null otherwise.
[[nodiscard]] std::shared_ptr<const ResponseError> UnWrapResponse(const Error& error);

// The catalogue: made before main runs, never changed. Code equals StatusCode; no cause, no key.
extern const std::shared_ptr<const ResponseError> ErrBadRequest;               // 400
extern const std::shared_ptr<const ResponseError> ErrInvalidParent;            // 400
extern const std::shared_ptr<const ResponseError> ErrNotAllowDeleteWithChild;  // 400
extern const std::shared_ptr<const ResponseError> ErrNotAllowDelete;           // 400
extern const std::shared_ptr<const ResponseError> ErrInvalidUserName;          // 400
extern const std::shared_ptr<const ResponseError> ErrInvalidPassword;          // 400
extern const std::shared_ptr<const ResponseError> ErrInvalidUser;              // 400
extern const std::shared_ptr<const ResponseError> ErrUserDisable;              // 400
extern const std::shared_ptr<const ResponseError> ErrNoPerm;                   // 401
extern const std::shared_ptr<const ResponseError> ErrInvalidToken;             // 401
extern const std::shared_ptr<const ResponseError> ErrNotToken;                 // 401
extern const std::shared_ptr<const ResponseError> ErrNotFound;                 // 404
extern const std::shared_ptr<const ResponseError> ErrMethodNotAllow;           // 405
extern const std::shared_ptr<const ResponseError> ErrTooManyRequests;          // 429
extern const std::shared_ptr<const ResponseError> ErrInternalServer;           // 500

}  // namespace svc::errors
