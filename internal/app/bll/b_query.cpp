#include "internal/app/bll/b_query.h"

#include "internal/app/bll/b_task.h"
#include "internal/app/config/config.h"
#include "service/document/extjson.h"
#include "service/web/proxy/reverse_proxy.h"

namespace app::bll {

namespace document = svc::document;

RewrittenQuery RewriteQuery(const std::string& text) {
  if (text.empty()) return {text, nullptr};
  document::DecodedDocument decoded = document::DecodeExtendedJSON(text);
  if (decoded.error != nullptr) return {"", decoded.error};

  const document::Value* sort = decoded.document->Find("sort");
  if (sort == nullptr || !sort->IsDocument()) return {text, nullptr};
  const document::DocumentRef& sort_document = sort->AsDocument();
  // "_name" takes the place of "name" (the sort's priority is the caller's order); an earlier
  // "_name" gives up its place and its value.
  if (!sort_document->Rename("name", "_name")) return {text, nullptr};

  svc::json::Encoded encoded = document::EncodeQueryJSON(document::Value(decoded.document));
  if (encoded.error != nullptr) return {"", encoded.error};
  return {std::move(encoded.bytes), nullptr};
}

NodeQueryTarget MakeNodeQueryTarget(std::string_view core_address, std::string_view text) {
  svc::client::ParsedURL core = svc::client::ParseURL(core_address);
  if (core.error != nullptr) return {{}, core.error};
  NodeQueryTarget target;
  target.url.scheme = core.url.scheme;
  target.url.host = core.url.host;
  target.url.path = "/core/node";
  target.url.raw_query = "query=" + svc::client::QueryEscape(text);
  return target;
}

// The transport to the core service, set up from the configuration on first use (the
// configuration is loaded before any request arrives).
svc::client::Transport& CoreTransport() {
  static auto* transport = new svc::client::Transport([] {
    svc::client::TransportOptions options;
    options.dial.connect_timeout = config::C.HTTP.UpstreamConnectTimeout;
    options.response_header_timeout = config::C.HTTP.UpstreamResponseHeaderTimeout;
    return options;
  }());
  return *transport;
}

svc::router::net::awaitable<svc::errors::Error> Task::Query(svc::router::Context& c) {
  // An absent parameter, an empty one and one that is not valid URL encoding are all empty.
  const std::string query = c.Query("query");
  RewrittenQuery rewritten = RewriteQuery(query);
  if (rewritten.error != nullptr) co_return rewritten.error;
  NodeQueryTarget target = MakeNodeQueryTarget(config::C.CoreAddress, rewritten.text);
  if (target.error != nullptr) co_return target.error;

  // A fresh proxy per request over the shared pooled transport. (A named object: g++ 12.2
  // mishandles a coroutine member called on a temporary inside co_await.)
  svc::proxy::ReverseProxy proxy(std::move(target.url), CoreTransport());
  co_await proxy.ServeHTTP(c);
  co_return nullptr;
}

}  // namespace app::bll
