// The answers the service composes itself: ResJSON writes a JSON body (and stores its bytes for
// the request log), ResError turns any error into the catalogue's error answer. Safe to call from
// many requests at once: ResError works on its own copy of the error and never changes the
// catalogue. A value that cannot be encoded is raised as an exception (the recovery handler
// contains it); a write the connection refuses is not an error here.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "service/base/errors/error.h"
#include "service/json/json.h"
#include "service/web/response/schema.h"
#include "service/web/router/context.h"

namespace svc::response {

namespace net = boost::asio;

// Keys of the per-request store. Bodies are stored as std::string holding the bytes; the user
// id as std::string. A value of another type under these keys is ignored by its readers.
inline constexpr char kResBodyKey[] = "service/res-body";  // the bytes of the JSON answer
inline constexpr char kUserIDKey[] = "service/user-id";
inline constexpr char kReqBodyKey[] = "service/req-body";
inline constexpr char kLoggerReqBodyKey[] = "service/logger-req-body";
// Why an answer broke off after its head was sent (text); the request log records it.
inline constexpr char kResErrorKey[] = "service/res-error";

// The placeholder that GET answers replace by the project name.
inline constexpr char kProjectIDPlaceholder[] = "__project_id__";

// Raised by ResJSON when a value cannot be encoded.
class EncodeFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes `bytes` (JSON text) as the answer and ends the chain: on GET every "__project_id__" is
// replaced by the project name (escaped as JSON string content); the bytes are stored under
// kResBodyKey; the status is set and "Content-Type" set to "application/json; charset=utf-8"
// unless present; no body is sent for 1xx, 204 and 304. On an answer already begun the first
// status stands and the bytes follow.
net::awaitable<void> ResJSONBytes(router::Context& c, int status, std::string bytes);

// Encodes value with svc::json and answers it as ResJSONBytes does. Throws EncodeFault (at the
// call) when value cannot be encoded.
template <class T>
net::awaitable<void> ResJSON(router::Context& c, int status, const T& value) {
  json::Encoded encoded = json::Marshal(value);
  if (!encoded) throw EncodeFault(encoded.error()->Error());
  return ResJSONBytes(c, status, std::move(encoded).value());
}

// ResJSON with status 200.
template <class T>
net::awaitable<void> ResSuccess(router::Context& c, const T& value) {
  return ResJSON(c, 200, value);
}

// {"status":"OK"} with status 200.
net::awaitable<void> ResOK(router::Context& c);

// Answers an error: none gives ErrInternalServer; a ResponseError answers as itself; any other
// error answers as ErrBadRequest with the error's text as message and the error as cause. A given
// status replaces the answer's status. A cause is logged: a warning for 4xx, an error with the
// cause's stack for 5xx, the cause's text written literally. The body is {"code":..,"message":..},
// or {Key: message} when the error has a Key.
net::awaitable<void> ResError(router::Context& c, const errors::Error& error,
                              std::optional<int> status = std::nullopt);

// The text stored under kUserIDKey; empty when nothing or something else is stored.
[[nodiscard]] std::string GetUserID(const router::Context& c);

// The "x-request-project" header when not empty, else the query parameter "x-request-project"
// when not empty, else "default".
[[nodiscard]] std::string GetProjectName(const router::Context& c);

}  // namespace svc::response
