#include "service/web/response/response.h"

#include <boost/beast/http/field.hpp>
#include <map>
#include <string_view>

#include "service/base/errors/response.h"
#include "service/logger/logger.h"

namespace svc::response {
namespace {

namespace http = boost::beast::http;

bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// name as the content of a JSON string (the quotes of a quoted string left off), so that the
// replacement can never end a string or add members.
std::string EscapedStringContent(std::string_view name) {
  std::string quoted;
  json::AppendQuoted(quoted, name);
  return quoted.substr(1, quoted.size() - 2);
}

// bytes with every placeholder replaced by c's project name as JSON string content; the name is
// looked up only when there is a place for it.
std::string WithProjectName(std::string bytes, const router::Context& c) {
  const std::string_view placeholder = kProjectIDPlaceholder;
  std::size_t at = bytes.find(placeholder);
  if (at == std::string::npos) return bytes;
  const std::string replacement = EscapedStringContent(GetProjectName(c));
  std::string out;
  out.reserve(bytes.size());
  std::size_t from = 0;
  for (; at != std::string::npos; at = bytes.find(placeholder, from)) {
    out.append(bytes, from, at - from);
    out.append(replacement);
    from = at + placeholder.size();
  }
  out.append(bytes, from, std::string::npos);
  return out;
}

// The JSON text of an error answer's body. Most error answers repeat one of a few catalogue
// entries (not found, above all), so the text encoded last on this thread is kept for the next.
std::string ErrorBody(const ErrorItem& item) {
  struct Last {
    bool valid = false;
    ErrorItem item;
    std::string body;
  };
  thread_local Last last;
  if (!last.valid || last.item.Code != item.Code || last.item.Message != item.Message) {
    json::Encoded encoded = json::Marshal(item);
    if (!encoded) throw EncodeFault(encoded.error()->Error());
    last.valid = true;
    last.item = item;
    last.body = std::move(encoded).value();
  }
  return last.body;
}

}  // namespace

net::awaitable<void> ResJSONBytes(router::Context& c, int status, std::string bytes) {
  if (c.Method() == "GET") bytes = WithProjectName(std::move(bytes), c);
  router::ResponseWriter& writer = c.Writer();
  writer.WriteHeader(status);
  if (writer.Header().find(http::field::content_type) == writer.Header().end()) {
    writer.Header().set(http::field::content_type, "application/json; charset=utf-8");
  }
  if (BodyAllowedForStatus(status)) {
    // A refused write is recorded by the router; the chain ends either way.
    if (!writer.WriteNow(bytes).has_value()) (void)co_await writer.Write(bytes);
  } else {
    co_await writer.WriteHeaderNow();
  }
  c.Set(kResBodyKey, std::move(bytes));  // for the access log, which reads it after the chain
  c.Abort();
}

net::awaitable<void> ResOK(router::Context& c) {
  return ResSuccess(c, response::StatusResult{response::OKStatus});
}

net::awaitable<void> ResError(router::Context& c, const errors::Error& error,
                              std::optional<int> status) {
  // Everything below changes only this answer's copy, never `error` or the catalogue.
  errors::ResponseError answer;
  if (error == nullptr) {
    answer = *errors::ErrInternalServer;
  } else if (auto response_error = errors::UnWrapResponse(error)) {
    answer = *response_error;
  } else {
    answer = *errors::ErrBadRequest;
    answer.ERR = error;
    answer.Message = error->Error();
  }
  if (status.has_value()) answer.StatusCode = *status;

  if (answer.ERR != nullptr) {
    const std::string cause = answer.ERR->Error();
    if (answer.Message.empty()) answer.Message = cause;
    if (answer.StatusCode >= 400 && answer.StatusCode <= 499) {
      logger::WithContext(c.Ctx()).Warn(cause);
    } else if (answer.StatusCode >= 500) {
      logger::WithContext(logger::NewStackContext(c.Ctx(), answer.ERR)).Error(cause);
    }
  }

  if (!answer.Key.empty()) {
    return ResJSON(c, answer.StatusCode,
                   std::map<std::string, std::string>{{answer.Key, answer.Message}});
  }
  return ResJSONBytes(c, answer.StatusCode, ErrorBody({answer.Code, answer.Message}));
}

std::string GetUserID(const router::Context& c) {
  const std::any* value = c.Get(kUserIDKey);
  if (value == nullptr) return "";
  const auto* text = std::any_cast<std::string>(value);
  return text == nullptr ? "" : *text;
}

std::string GetProjectName(const router::Context& c) {
  std::string_view header = c.GetHeader("x-request-project");
  if (!header.empty()) return std::string(header);
  std::string query = c.Query("x-request-project");
  if (!query.empty()) return query;
  return "default";
}

}  // namespace svc::response
