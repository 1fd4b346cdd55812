#include "service/web/proxy/reverse_proxy.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <cctype>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "service/base/buffers/spare_buffers.h"
#include "service/base/text/ascii.h"
#include "service/base/text/std_log.h"
#include "service/web/proxy/hop_by_hop.h"
#include "service/web/router/string_view.h"

namespace svc::proxy {
namespace {

using router::ToBeast;
using router::ToStd;

// True for a Content-Type whose media type is text/event-stream.
bool IsEventStream(std::string_view content_type) {
  return text::EqualFoldAscii(text::TrimBlanks(content_type.substr(0, content_type.find(';'))),
                              "text/event-stream");
}

// Gives the forward up when the caller goes away, for as long as it lives. (The writer drops the
// callback when it is replaced, so it never runs after the destructor.)
class AbandonWhenCallerLeaves {
 public:
  explicit AbandonWhenCallerLeaves(router::ResponseWriter& writer) : writer_(writer) {
    writer_.OnClientGone([cancel = &cancel_] { cancel->Cancel(); });
  }
  ~AbandonWhenCallerLeaves() { writer_.OnClientGone(nullptr); }
  AbandonWhenCallerLeaves(const AbandonWhenCallerLeaves&) = delete;
  AbandonWhenCallerLeaves& operator=(const AbandonWhenCallerLeaves&) = delete;

  [[nodiscard]] client::Cancellation* cancellation() { return &cancel_; }

 private:
  router::ResponseWriter& writer_;
  client::Cancellation cancel_;
};

}  // namespace

http::request<http::string_body> OutgoingRequest(const router::Context& c,
                                                 const client::URL& target) {
  http::request<http::string_body> out = c.request();
  RemoveHopByHopHeaders(out.base());
  if (out.find(http::field::host) == out.end()) out.set(http::field::host, ToBeast(target.host));

  const std::string& peer = c.PeerIP();
  if (!peer.empty()) {
    std::string forwarded_for;
    for (auto range = out.equal_range("X-Forwarded-For"); range.first != range.second;
         ++range.first) {
      forwarded_for += ToStd(range.first->value());
      forwarded_for += ", ";
    }
    forwarded_for += peer;
    out.set("X-Forwarded-For", forwarded_for);
  }
  return out;
}

net::awaitable<void> ReverseProxy::ServeHTTP(router::Context& c) const {
  client::RequestMessage outgoing = OutgoingRequest(c, target_);
  AbandonWhenCallerLeaves watch(c.Writer());
  errors::Result<client::ClientResponse> result =
      co_await transport_->RoundTrip(target_, outgoing, watch.cancellation());
  if (!result) {
    if (!watch.cancellation()->Cancelled()) c.Set(kUpstreamFailedKey, true);
    text::StdLogPrint("http: proxy error: " + result.error()->Error());
    c.Writer().WriteHeader(502);
    co_return;
  }
  client::ClientResponse& response = result.value();

  // The answer's end-to-end fields go straight from its head into the caller's.
  const http::response_header<>& head = response.Head();
  const auto announced = head.find(http::field::trailer);
  const std::string trailer_names =
      announced == head.end() ? std::string() : std::string(ToStd(announced->value()));
  const HopByHop hop_by_hop(head);
  http::fields& header = c.Writer().Header();
  const auto handlers_fields = std::distance(header.begin(), header.end());
  bool typed = false;  // the first Content-Type passed on decides
  bool event_stream = false;
  for (const auto& field : head) {
    if (hop_by_hop.Contains(ToStd(field.name_string()))) continue;
    header.insert(field.name_string(), field.value());
    if (field.name() == http::field::content_type && !typed) {
      typed = true;
      event_stream = IsEventStream(ToStd(field.value()));
    }
  }
  if (!trailer_names.empty()) header.insert(http::field::trailer, ToBeast(trailer_names));
  c.Writer().WriteHeader(static_cast<int>(head.result_int()));

  const bool flush_each_piece = !response.HasLength() || event_stream;
  // Announced trailers need a chunked answer: send the head now.
  if (!trailer_names.empty() && !co_await c.Writer().Flush()) {
    throw AbortHandler("proxy: the caller went away");
  }

  // The relay's buffer comes from the thread's spare ones: relaying allocates nothing of its own.
  buffers::SpareBuffers<beast::flat_buffer>::Lent lent;
  char* const buffer = static_cast<char*>(lent.get().prepare(kBufferSize).data());
  while (!response.Done()) {
    beast::error_code ec;
    std::size_t n = 0;
    if (!response.ReadBuffered(buffer, kBufferSize, n, ec)) {
      n = co_await response.ReadSome(buffer, kBufferSize, ec);
    }
    if (ec && watch.cancellation()->Cancelled()) throw AbortHandler("proxy: the caller went away");
    if (ec) {
      c.Set(kUpstreamFailedKey, true);
      const std::string error = "reading the answer broke off: " + client::NetErrorText(ec);
      if (c.Writer().Written()) throw AbortHandler("proxy: " + error);
      // Nothing of the answer was taken yet: it can still fail as a whole, as one that never came.
      auto first_relayed = header.begin();
      std::advance(first_relayed, handlers_fields);
      while (first_relayed != header.end()) first_relayed = header.erase(first_relayed);
      text::StdLogPrint("http: proxy error: " + error);
      c.Writer().WriteHeader(502);
      co_return;
    }
    if (n == 0) continue;
    if (!co_await c.Writer().Write(std::string_view(buffer, n))) {
      throw AbortHandler("proxy: the caller went away");
    }
    if (flush_each_piece && !co_await c.Writer().Flush()) {
      throw AbortHandler("proxy: the caller went away");
    }
  }
  for (auto& [name, value] : response.Trailers()) {
    c.Writer().AddTrailer(std::move(name), std::move(value));
  }
}

}  // namespace svc::proxy
