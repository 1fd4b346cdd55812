#include "service/web/proxy/hop_by_hop.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace svc::proxy {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(RemoveHopByHopHeadersTest, KeepsOnlyEndToEndFields) {
  struct Case {
    const char* name;
    Fields in;
    Fields kept;
  };
  const Case cases[] = {
      {"every standard hop-by-hop field, any letter case",
       {{"Connection", "keep-alive"},
        {"proxy-connection", "keep-alive"},
        {"Keep-Alive", "timeout=5"},
        {"Proxy-Authenticate", "Basic"},
        {"PROXY-AUTHORIZATION", "Basic eA=="},
        {"TE", "trailers"},
        {"Trailer", "X-Sum"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "websocket"},
        {"Host", "core"},
        {"Authorization", "Bearer t"},
        {"x-request-project", "p1"},
        {"Content-Length", "3"}},
       {{"Host", "core"},
        {"Authorization", "Bearer t"},
        {"x-request-project", "p1"},
        {"Content-Length", "3"}}},
      {"fields named by Connection, with blanks and empty tokens",
       {{"Connection", "close, X-Secret ,,\tx-other"},
        {"X-Secret", "1"},
        {"X-Other", "2"},
        {"X-Kept", "3"}},
       {{"X-Kept", "3"}}},
      {"several Connection fields",
       {{"Connection", "X-A"}, {"connection", "X-B"}, {"X-A", "1"}, {"X-B", "2"}, {"X-C", "3"}},
       {{"X-C", "3"}}},
      {"repeated hop-by-hop fields all go",
       {{"Te", "a"}, {"Te", "b"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}},
       {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}},
      {"nothing to remove", {{"Content-Type", "text/plain"}}, {{"Content-Type", "text/plain"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::beast::http::fields header;
    for (const auto& [name, value] : c.in) header.insert(name, value);
    // Picked out of the head as it is, and removed from it: the same fields.
    const HopByHop hop_by_hop(header);
    Fields picked;
    for (const auto& field : header) {
      if (hop_by_hop.Contains(std::string(field.name_string()))) continue;
      picked.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    EXPECT_EQ(picked, c.kept);
    RemoveHopByHopHeaders(header);
    Fields kept;
    for (const auto& field : header) {
      kept.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
}  // namespace svc::proxy
