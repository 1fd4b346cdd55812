// Whether the server can take a request's head as it came, before anything of the request is
// handled: its body's end must be known (RFC 9112 §6: the transfer codings must come down to
// chunked alone, the only one this server decodes) and it must name one host (RFC 9112 §3.2).
// A request that fails is refused and its connection closed: what follows its head cannot be
// read as the next request. Pure; safe from any thread.
#pragma once

#include <boost/beast/http/message.hpp>
#include <string_view>

namespace svc::httpserver {

// The status line text of the refusal ("400 Bad Request", "501 Not Implemented"), or empty when
// the head is sound:
// - Transfer-Encoding in an HTTP/1.0 request, an empty list of codings, a final coding other than
//   chunked, or chunked applied twice: 400, the body's end cannot be known. Chunked last after
//   other codings (gzip, chunked): 501, codings this server does not decode. Coding names match
//   in any letter case; a coding with parameters is not chunked. (No Transfer-Encoding: the
//   parser has checked the Content-Length.)
// - no Host in an HTTP/1.1 request, more than one Host field, or a Host value that is not
//   `host [":" port]` (a registered name, an IPv4 address or a bracketed IP literal; an empty
//   value is allowed): 400.
[[nodiscard]] std::string_view RequestHeadRefusal(const boost::beast::http::request_header<>& head);

// True for a Host field value of the form `host [":" port]` (RFC 3986 §3.2.2, §3.2.3).
[[nodiscard]] bool ValidHost(std::string_view value);

}  // namespace svc::httpserver
