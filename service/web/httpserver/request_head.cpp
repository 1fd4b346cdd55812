/*
 * Checks a parsed request head in two steps, body framing first and then the Host field, and
 * returns the first refusal found. Framing is judged over the codings of all Transfer-Encoding
 * fields together. The Host value is split into host and port, and each part is checked by its
 * characters alone, with no name lookup.
 */
#include "service/web/httpserver/request_head.h"

#include <cstddef>

#include "service/base/text/ascii.h"

namespace svc::httpserver {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kNotImplemented = "501 Not Implemented";

std::string_view FramingRefusal(const http::request_header<>& head) {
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
      // Overwritten by each coding, so after the loop it speaks for the last one across all
      // fields: "chunked" followed by a "gzip" field leaves it false.
      last_is_chunked = text::EqualFoldAscii(coding, "chunked");
      chunked += last_is_chunked ? 1 : 0;
    }
  }
  if (codings == 0 || !last_is_chunked || chunked > 1) return kBadRequest;
  return codings > 1 ? kNotImplemented : std::string_view();
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// unreserved / sub-delims of RFC 3986, and "%" of an escape (its digits are checked apart).
bool RegNameChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (Digit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool ValidRegName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!RegNameChar(name[i])) return false;
    // The length test comes first and keeps both reads inside the name: in "a%2" the escape starts
    // at i = 1, and 1 + 2 >= 3 refuses it before name[3] is read. The two digits are then visited
    // again as ordinary characters.
    if (name[i] == '%' && (i + 2 >= name.size() || text::HexValue(name[i + 1]) < 0 ||
                           text::HexValue(name[i + 2]) < 0)) {
      return false;
    }
  }
  return true;
}

// The inside of "[...]": an IPv6 address or an IPvFuture, by their characters.
bool ValidIPLiteral(std::string_view inside) {
  if (inside.empty()) return false;
  for (char c : inside) {
    if (!RegNameChar(c) && c != ':') return false;
  }
  return inside.find('%') == std::string_view::npos;  // zone ids need "%25" and are not for Host
}

std::string_view HostRefusal(const http::request_header<>& head) {
  auto range = head.equal_range(http::field::host);
  if (range.first == range.second) return head.version() >= 11 ? kBadRequest : std::string_view();
  const auto value = range.first->value();
  // Fields are counted, not compared, so two equal Host values are refused as well.
  if (++range.first != range.second) return kBadRequest;  // more than one
  return ValidHost(std::string_view(value.data(), value.size())) ? std::string_view() : kBadRequest;
}

}  // namespace

bool ValidHost(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    // For "[::1]:8080", close is 4, the inside is "::1" and the rest is ":8080". "[]" has an empty
    // inside and is refused.
    if (close == std::string_view::npos || !ValidIPLiteral(value.substr(1, close - 1))) {
      return false;
    }
    // The literal is already checked; an empty host lets the final ValidRegName pass, which would
    // refuse its brackets and colons.
    host = {};
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else if (const std::size_t colon = value.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon leaves earlier ones in the host, where ValidRegName refuses
    // them: a bare "::1" becomes host ":" and port "1".
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  for (char c : port) {
    if (!Digit(c)) return false;
  }
  return ValidRegName(host);  // an IPv4 address is a registered name by its characters
}

std::string_view RequestHeadRefusal(const http::request_header<>& head) {
  // When both checks fail the framing answer is the one returned: "gzip, chunked" without a Host
  // in HTTP/1.1 gets 501, not 400.
  if (std::string_view refusal = FramingRefusal(head); !refusal.empty()) return refusal;
  return HostRefusal(head);
}

}  // namespace svc::httpserver
