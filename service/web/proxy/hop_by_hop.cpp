/*
 * Decides by name which fields of a head are hop-by-hop, joining a fixed list with the names found
 * in the head's own Connection fields. The constructor collects those names once, and Contains
 * then compares against both sets without regard to case.
 */
#include "service/web/proxy/hop_by_hop.h"

#include "service/base/text/ascii.h"

namespace svc::proxy {

namespace http = boost::beast::http;

HopByHop::HopByHop(const http::fields& header) {
  // Connection may occur several times; the tokens of all occurrences count.
  for (auto range = header.equal_range(http::field::connection); range.first != range.second;
       ++range.first) {
    std::string_view value(range.first->value().data(), range.first->value().size());
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      std::string_view token = value.substr(0, comma);
      // "close, X-A" gives "close", then " X-A", trimmed below; with no comma left the rest
      // becomes empty and the loop ends.
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      token = text::TrimBlanks(token);
      if (!token.empty()) named_.emplace_back(token);
    }
  }
}

bool HopByHop::Contains(std::string_view name) const {
  static constexpr std::string_view kHopByHop[] = {"Connection",
                                                   "Proxy-Connection",
                                                   "Keep-Alive",
                                                   "Proxy-Authenticate",
                                                   "Proxy-Authorization",
                                                   "Te",
                                                   "Trailer",
                                                   "Transfer-Encoding",
                                                   "Upgrade"};
  for (std::string_view hop : kHopByHop) {
    if (text::EqualFoldAscii(name, hop)) return true;
  }
  for (const std::string& named : named_) {
    if (text::EqualFoldAscii(name, named)) return true;
  }
  return false;
}

void RemoveHopByHopHeaders(http::fields& header) {
  // Built before the loop, because Connection itself gets erased and its tokens must still be
  // known for later fields.
  const HopByHop hop_by_hop(header);
  for (auto it = header.begin(); it != header.end();) {
    const std::string_view name(it->name_string().data(), it->name_string().size());
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
    it = hop_by_hop.Contains(name) ? header.erase(it) : std::next(it);
  }
}

}  // namespace svc::proxy
