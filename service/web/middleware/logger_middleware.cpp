#include "service/web/middleware/logger_middleware.h"

#include <boost/beast/http/field.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "service/logger/logger.h"
#include "service/web/middleware/header_text.h"
#include "service/web/response/response.h"
#include "service/web/router/string_view.h"

namespace svc::middleware {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;

struct Settings {
  std::vector<SkipperFunc> skippers;
  std::int64_t max_logger_length;
};

bool IsCredentialHeader(std::string_view canonical_name) {
  return canonical_name == "Authorization" || canonical_name == "Proxy-Authorization" ||
         canonical_name == "Cookie";
}

logger::ValueLists HeaderLists(const router::Request& request) {
  logger::ValueLists lists;
  for (const auto& field : request) {
    std::string name = CanonicalHeaderKey(router::ToStd(field.name_string()));
    std::string value = IsCredentialHeader(name) ? std::string(kMaskedValue)
                                                 : std::string(router::ToStd(field.value()));
    lists[std::move(name)].push_back(std::move(value));
  }
  return lists;
}

// The declared body length: Content-Length when given, -1 for a body of unknown length
// (chunked), 0 for a request without a body.
std::int64_t DeclaredContentLength(const router::Request& request) {
  auto it = request.find(http::field::content_length);
  if (it != request.end()) {
    std::string_view text = TrimSpace(router::ToStd(it->value()));
    std::int64_t length = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error == std::errc() && end == text.data() + text.size() && length >= 0) return length;
    return -1;
  }
  return request.chunked() ? -1 : 0;
}

// The bytes stored under key when they are a string no longer than the limit.
const std::string* StoredBody(const router::Context& c, const char* key, std::int64_t limit) {
  const std::any* value = c.Get(key);
  if (value == nullptr) return nullptr;
  const auto* bytes = std::any_cast<std::string>(value);
  if (bytes == nullptr || static_cast<std::int64_t>(bytes->size()) > limit) return nullptr;
  return bytes;
}

net::awaitable<void> LogRequest(std::shared_ptr<const Settings> settings, router::Context& c) {
  if (SkipHandler(c, settings->skippers)) {
    co_await c.Next();
    co_return;
  }
  const std::string path = c.Path();
  const logger::Entry entry = logger::WithContext(logger::NewTagContext(c.Ctx(), "__request__"));
  const auto start = std::chrono::steady_clock::now();
  // What the request body was when the chain began (a later value, below, wins).
  std::optional<std::string> request_body;
  const std::string_view method = c.Method();
  if (method == "POST" || method == "PUT") {
    if (ParseMediaType(c.GetHeader("Content-Type")) != "multipart/form-data") {
      if (const std::string* body =
              StoredBody(c, response::kReqBodyKey, settings->max_logger_length)) {
        request_body = *body;
      }
    }
  }

  co_await c.Next();

  if (!logger::Enabled(logger::kInfo)) co_return;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::int64_t millis =
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000;
  const router::Request& request = c.request();
  router::ResponseWriter& writer = c.Writer();
  const int status = writer.Status();
  const std::string ip = c.ClientIP();
  const logger::ValueLists headers = HeaderLists(request);
  const std::string user_id = response::GetUserID(c);
  char proto[16];
  const int proto_length = std::snprintf(proto, sizeof proto, "HTTP/%u.%u", request.version() / 10,
                                         request.version() % 10);

  // The fields refer to the request and to what the chain stored; both outlive the call below.
  logger::FieldRef fields[16];
  std::size_t n = 0;
  fields[n++] = {"ip", std::string_view(ip)};
  fields[n++] = {"method", method};
  fields[n++] = {"url", c.RawURL()};
  fields[n++] = {"proto", std::string_view(proto, static_cast<std::size_t>(proto_length))};
  fields[n++] = {"header", &headers};
  fields[n++] = {"user_agent", c.GetHeader("User-Agent")};
  fields[n++] = {"content_length", DeclaredContentLength(request)};
  if (request_body) fields[n++] = {"body", std::string_view(*request_body)};
  fields[n++] = {"res_status", static_cast<std::int64_t>(status)};
  fields[n++] = {"res_length", writer.Size()};
  if (const std::string* body =
          StoredBody(c, response::kLoggerReqBodyKey, settings->max_logger_length)) {
    fields[n++] = {"body", std::string_view(*body)};
  }
  if (const std::string* body = StoredBody(c, response::kResBodyKey, settings->max_logger_length)) {
    fields[n++] = {"res_body", std::string_view(*body)};
  }
  fields[n++] = {"user_id", std::string_view(user_id)};
  if (const auto* broken = c.Get(response::kResErrorKey)) {
    if (const auto* text = std::any_cast<std::string>(broken)) {
      fields[n++] = {"res_error", std::string_view(*text)};
    }
  }

  entry.LogWith(logger::kInfo, std::span<const logger::FieldRef>(fields, n),
                format::Sprintf("[http] %s-%s-%s-%d(%dms)", path, method, ip, status, millis));
}

}  // namespace

router::Handler LoggerMiddleware(const config::HTTP& http, std::vector<SkipperFunc> skippers) {
  auto settings = std::make_shared<const Settings>(
      Settings{std::move(skippers), static_cast<std::int64_t>(http.MaxLoggerLength)});
  return [settings](router::Context& c) { return LogRequest(settings, c); };
}

}  // namespace svc::middleware
