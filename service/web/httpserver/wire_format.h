// Text of an HTTP/1.1 response head as the server writes it: the status line (the header fields
// are wire::AppendFields'), the Date value, the length field and chunk framing. Pure functions;
// HttpDate keeps a per-thread cache and is safe from any thread.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace svc::httpserver {

namespace http = boost::beast::http;

// Appends "HTTP/1.1 <status> <reason>\r\n".
void AppendStatusLine(std::string& out, int status);

// The current time in the IMF-fixdate form of the Date header ("Sun, 06 Nov 1994 08:49:37 GMT").
[[nodiscard]] std::string_view HttpDate();

// A Content-Length value: decimal digits only, fitting 64 bits; empty optional otherwise.
[[nodiscard]] std::optional<std::uint64_t> ParseContentLength(std::string_view text);

// Appends the field "Content-Length: <length>\r\n".
void AppendContentLength(std::string& out, std::uint64_t length);

// Appends the size line of a chunk ("1a2\r\n").
void AppendChunkSize(std::string& out, std::size_t size);

// True for statuses whose answers never carry a body: 1xx, 204 and 304.
[[nodiscard]] inline bool BodyAllowedForStatus(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

}  // namespace svc::httpserver
