#include "service/web/middleware/access_line.h"

#include <boost/beast/http/field.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "service/base/text/ascii.h"
#include "service/base/text/decimal.h"
#include "service/logger/logger.h"
#include "service/web/middleware/header_text.h"
#include "service/web/response/response.h"
#include "service/web/router/string_view.h"

namespace svc::middleware {
namespace {

namespace http = boost::beast::http;

bool IsCredentialHeader(std::string_view canonical_name) {
  return canonical_name == "Authorization" || canonical_name == "Proxy-Authorization" ||
         canonical_name == "Cookie";
}

// The request's header fields by canonical name, credentials masked. The lists live in the
// thread and keep their nodes and capacity from one request to the next (a client sends much
// the same names each time); names the request did not send are dropped, so they hold exactly
// this request's fields until the thread's next call.
const logger::ValueLists& HeaderLists(const router::Request& request) {
  thread_local logger::ValueLists lists;
  for (auto& [name, values] : lists) values.clear();
  for (const auto& field : request) {
    std::string name = CanonicalHeaderKey(router::ToStd(field.name_string()));
    const std::string_view value =
        IsCredentialHeader(name) ? std::string_view(kMaskedValue) : router::ToStd(field.value());
    auto it = lists.find(name);
    if (it == lists.end()) it = lists.emplace(std::move(name), std::vector<std::string>()).first;
    it->second.emplace_back(value);
  }
  std::erase_if(lists, [](const auto& entry) { return entry.second.empty(); });
  return lists;
}

// The declared body length: Content-Length when given, -1 for a body of unknown length
// (chunked), 0 for a request without a body.
std::int64_t DeclaredContentLength(const router::Request& request) {
  auto it = request.find(http::field::content_length);
  if (it != request.end()) {
    std::string_view text = text::TrimSpace(router::ToStd(it->value()));
    const std::optional<std::int64_t> length = text::ParseDecimal<std::int64_t>(text);
    return length && *length >= 0 ? *length : -1;
  }
  return request.chunked() ? -1 : 0;
}

// "[http] <path>-<method>-<ip>-<status>(<millis>ms)", in a buffer of the thread, valid until
// the thread's next call.
const std::string& Message(std::string_view path, std::string_view method, std::string_view ip,
                           int status, std::int64_t millis) {
  thread_local std::string message;
  message.assign("[http] ").append(path).append(1, '-').append(method).append(1, '-');
  message.append(ip).append(1, '-');
  char digits[24];
  message.append(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
  message.append(1, '(');
  message.append(digits, std::to_chars(digits, digits + sizeof digits, millis).ptr);
  message.append("ms)");
  return message;
}

}  // namespace

void WriteAccessLine(router::Context& c, const AccessLineStart& before,
                     std::int64_t max_body_length) {
  if (!logger::Enabled(logger::kInfo)) return;
  const auto elapsed = std::chrono::steady_clock::now() - before.start;
  const std::int64_t millis =
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000;
  const router::Request& request = c.request();
  router::ResponseWriter& writer = c.Writer();
  const int status = writer.Status();
  const std::string_view method = c.Method();
  const std::string ip = c.ClientIP();
  const logger::ValueLists& headers = HeaderLists(request);
  const std::string user_id = response::GetUserID(c);
  char proto[24] = "HTTP/";  // the major number stops short of the end: the dot always fits
  char* proto_end = std::to_chars(proto + 5, proto + 16, request.version() / 10).ptr;
  *proto_end++ = '.';
  proto_end = std::to_chars(proto_end, proto + sizeof proto, request.version() % 10).ptr;

  // The fields refer to the request and to what the chain stored; both outlive the call below.
  // They are given in name order, which spares the logger's sort its work; of the two "body"
  // fields the later one wins.
  logger::FieldRef fields[16];
  std::size_t n = 0;
  if (before.request_body) fields[n++] = {"body", std::string_view(*before.request_body)};
  if (const std::string* body = StoredBody(c, response::kLoggerReqBodyKey, max_body_length)) {
    fields[n++] = {"body", std::string_view(*body)};
  }
  fields[n++] = {"content_length", DeclaredContentLength(request)};
  fields[n++] = {"header", &headers};
  fields[n++] = {"ip", std::string_view(ip)};
  fields[n++] = {"method", method};
  fields[n++] = {"proto", std::string_view(proto, static_cast<std::size_t>(proto_end - proto))};
  if (const std::string* body = StoredBody(c, response::kResBodyKey, max_body_length)) {
    fields[n++] = {"res_body", std::string_view(*body)};
  }
  if (const auto* broken = c.Get(response::kResErrorKey)) {
    if (const auto* text = std::any_cast<std::string>(broken)) {
      fields[n++] = {"res_error", std::string_view(*text)};
    }
  }
  fields[n++] = {"res_length", writer.Size()};
  fields[n++] = {"res_status", static_cast<std::int64_t>(status)};
  fields[n++] = {"url", c.RawURL()};
  fields[n++] = {"user_agent", c.GetHeader("User-Agent")};
  fields[n++] = {"user_id", std::string_view(user_id)};

  logger::LogTaggedWith(before.ctx, "__request__", logger::kInfo,
                        std::span<const logger::FieldRef>(fields, n),
                        Message(before.path, method, ip, status, millis));
}

const std::string* StoredBody(const router::Context& c, const char* key, std::int64_t limit) {
  const std::any* value = c.Get(key);
  if (value == nullptr) return nullptr;
  const auto* bytes = std::any_cast<std::string>(value);
  if (bytes == nullptr || static_cast<std::int64_t>(bytes->size()) > limit) return nullptr;
  return bytes;
}

}  // namespace svc::middleware
