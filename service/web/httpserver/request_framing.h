// Whether the server can tell where a request's body ends (RFC 9112 §6): the transfer codings it
// names must come down to chunked alone, the only one this server decodes. A request that fails
// is refused before anything of it is handled, and its connection is closed: whatever follows
// its head cannot be read as the next request. Pure; safe from any thread.
#pragma once

#include <boost/beast/http/message.hpp>
#include <string_view>

namespace svc::httpserver {

// The status line text of the refusal ("400 Bad Request", "501 Not Implemented"), or empty when
// the request's framing is sound:
// - no Transfer-Encoding: sound (Content-Length or no body; the parser checked the length);
// - Transfer-Encoding in an HTTP/1.0 request, an empty list of codings, a final coding other than
//   chunked, or chunked applied twice: 400, the body's end cannot be known;
// - chunked last, after other codings (gzip, chunked): 501, codings this server does not decode.
// Coding names match in any letter case; a coding with parameters is not chunked.
[[nodiscard]] std::string_view RequestFramingRefusal(
    const boost::beast::http::request_header<>& head);

}  // namespace svc::httpserver
