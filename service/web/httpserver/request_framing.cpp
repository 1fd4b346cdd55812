/*
 * Reads the Transfer-Encoding fields of a request head in order, as if they were one
 * comma-separated list. The loop gathers a count of codings, a count of chunked and whether the
 * latest coding was chunked. The verdict is drawn from these three after the last field.
 */
#include "service/web/httpserver/request_framing.h"

#include <cstddef>

#include "service/base/text/ascii.h"

namespace svc::httpserver {

namespace http = boost::beast::http;

std::string_view RequestFramingRefusal(const http::request_header<>& head) {
  static constexpr std::string_view kBadRequest = "400 Bad Request";
  static constexpr std::string_view kNotImplemented = "501 Not Implemented";
  auto range = head.equal_range(http::field::transfer_encoding);
  if (range.first == range.second) return {};
  if (head.version() < 11) return kBadRequest;
  std::size_t codings = 0;
  std::size_t chunked = 0;
  bool last_is_chunked = false;
  for (; range.first != range.second; ++range.first) {
    std::string_view list(range.first->value().data(), range.first->value().size());
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string_view coding = text::TrimBlanks(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (coding.empty()) continue;  // empty list elements do not count
      ++codings;
      last_is_chunked = text::EqualFoldAscii(coding, "chunked");
      chunked += last_is_chunked ? 1 : 0;
    }
  }
  // Tested before the 501 below, so a repeated chunked wins over an unsupported coding: "chunked,
  // gzip, chunked" gives chunked == 2 and is answered 400.
  if (codings == 0 || !last_is_chunked || chunked > 1) return kBadRequest;
  return codings > 1 ? kNotImplemented : std::string_view();
}

}  // namespace svc::httpserver
