#include "service/web/middleware/cors_middleware.h"

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/format/format.h"
#include "service/base/text/ascii.h"
#include "service/web/middleware/header_text.h"
#include "service/web/router/string_view.h"

namespace svc::middleware {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;

struct Policy {
  bool allow_all_origins = false;
  std::vector<std::string> origins;  // trimmed, lower-cased, without duplicates
  bool allow_credentials = false;
  std::string methods;  // the Access-Control-Allow-Methods value; empty: not sent
  std::string headers;  // the Access-Control-Allow-Headers value; empty: not sent
  std::string max_age;  // the Access-Control-Max-Age value; empty: not sent
};

std::vector<std::string> Normalize(const config::TextList& list) {
  std::vector<std::string> out;
  if (!list.has_value()) return out;
  for (const std::string& item : *list) {
    std::string value = text::ToLowerAscii(text::TrimSpace(item));
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
  }
  return out;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

bool HasAllowedScheme(std::string_view origin) {
  return origin.starts_with("http://") || origin.starts_with("https://");
}

bool OriginAllowed(const Policy& policy, std::string_view origin) {
  if (policy.allow_all_origins) return true;
  return std::find(policy.origins.begin(), policy.origins.end(), origin) != policy.origins.end();
}

void AddVary(router::Context& c, std::string_view value) {
  c.Writer().Header().insert(http::field::vary, router::ToBeast(value));
}

void SetAllowOrigin(const Policy& policy, router::Context& c, std::string_view origin,
                    std::string_view vary) {
  if (policy.allow_all_origins) {
    c.SetHeader("Access-Control-Allow-Origin", "*");
    return;
  }
  AddVary(c, vary);
  c.SetHeader("Access-Control-Allow-Origin", origin);
}

net::awaitable<void> ApplyCORS(std::shared_ptr<const Policy> policy, router::Context& c) {
  const std::string origin(c.GetHeader("Origin"));
  const std::string_view host = c.GetHeader("Host");
  if (origin.empty() || origin == "http://" + std::string(host) ||
      origin == "https://" + std::string(host)) {
    co_await c.Next();
    co_return;
  }
  if (!OriginAllowed(*policy, origin)) {
    c.AbortWithStatus(403);
    co_return;
  }
  if (policy->allow_credentials) c.SetHeader("Access-Control-Allow-Credentials", "true");
  if (c.Method() == "OPTIONS") {
    if (!policy->methods.empty()) c.SetHeader("Access-Control-Allow-Methods", policy->methods);
    if (!policy->headers.empty()) c.SetHeader("Access-Control-Allow-Headers", policy->headers);
    if (!policy->max_age.empty()) c.SetHeader("Access-Control-Max-Age", policy->max_age);
    SetAllowOrigin(*policy, c, origin,
                   "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    c.AbortWithStatus(204);
    co_return;
  }
  SetAllowOrigin(*policy, c, origin, "Origin");
  co_await c.Next();
}

}  // namespace

errors::Result<router::Handler> CORSMiddleware(const config::CORS& settings) {
  if (!settings.AllowOrigins.has_value() || settings.AllowOrigins->empty()) {
    return errors::Plain("cors: no allowed origin is configured (AllowOrigins is empty)");
  }
  for (const std::string& origin : *settings.AllowOrigins) {
    if (std::string_view(origin).find('*') != std::string_view::npos) continue;
    if (!HasAllowedScheme(origin)) {
      return errors::Plain(format::Format(
          "cors: bad origin {}: an origin must be \"*\" or begin with http:// or https://",
          format::Quote(origin)));
    }
  }

  auto policy = std::make_shared<Policy>();
  policy->origins = Normalize(settings.AllowOrigins);
  policy->allow_all_origins =
      std::find(policy->origins.begin(), policy->origins.end(), "*") != policy->origins.end();
  policy->allow_credentials = settings.AllowCredentials;
  std::vector<std::string> methods = Normalize(settings.AllowMethods);
  for (std::string& method : methods) method = text::ToUpperAscii(method);
  policy->methods = Join(methods);
  std::vector<std::string> headers = Normalize(settings.AllowHeaders);
  for (std::string& header : headers) header = CanonicalHeaderKey(header);
  policy->headers = Join(headers);
  if (settings.MaxAge > 0) policy->max_age = std::to_string(settings.MaxAge);

  std::shared_ptr<const Policy> shared = std::move(policy);
  return router::Handler([shared](router::Context& c) { return ApplyCORS(shared, c); });
}

}  // namespace svc::middleware
