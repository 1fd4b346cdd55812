#include "service/web/proxy/hop_by_hop.h"

#include <string>
#include <string_view>
#include <vector>

namespace svc::proxy {

namespace http = boost::beast::http;

void RemoveHopByHopHeaders(http::fields& header) {
  // The fields that Connection names, from every Connection field.
  std::vector<std::string> named;
  for (auto range = header.equal_range(http::field::connection); range.first != range.second;
       ++range.first) {
    std::string_view value(range.first->value().data(), range.first->value().size());
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      std::string_view token = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      const std::size_t first = token.find_first_not_of(" \t");
      if (first == std::string_view::npos) continue;
      token = token.substr(first, token.find_last_not_of(" \t") - first + 1);
      named.emplace_back(token);
    }
  }
  for (const std::string& name : named) header.erase(name);
  static constexpr std::string_view kHopByHop[] = {"Connection",
                                                   "Proxy-Connection",
                                                   "Keep-Alive",
                                                   "Proxy-Authenticate",
                                                   "Proxy-Authorization",
                                                   "Te",
                                                   "Trailer",
                                                   "Transfer-Encoding",
                                                   "Upgrade"};
  for (std::string_view name : kHopByHop) {
    header.erase(boost::beast::string_view(name.data(), name.size()));
  }
}

}  // namespace svc::proxy
