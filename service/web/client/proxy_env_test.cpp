/*
 * Checks the proxy choice through ProxyForURL alone, with settings built in the test, so the
 * results don't depend on the environment of the test run. One table covers the accepted settings,
 * with the expected proxy or a direct connection for each; a second test pins the exact error
 * texts for addresses that can't be used.
 */
#include "service/web/client/proxy_env.h"

#include <gtest/gtest.h>

namespace svc::client {
namespace {

TEST(ProxyForURLTest, ChoosesByEnvironmentRules) {
  struct Case {
    const char* name;
    ProxySettings settings;
    const char* target;
    const char* proxy_host;  // "" for a direct connection
  };
  // One address has a scheme and the other has none, and the hosts differ, so a row shows both
  // that the right variable was picked and that a bare address is accepted.
  const ProxySettings both{"http://p1:3128", "p2:8080", ""};
  const Case cases[] = {
      {"no settings", {}, "http://core:80", ""},
      {"http target", both, "http://core", "p1:3128"},
      {"https target, address without scheme", both, "https://core", "p2:8080"},
      {"only an http proxy, https target", {"p1:3128", "", ""}, "https://core", ""},
      {"localhost is never proxied", both, "http://localhost:8080", ""},
      {"loopback is never proxied", both, "http://127.0.0.1:8080", ""},
      {"IPv6 loopback is never proxied", both, "http://[::1]:8080", ""},
      {"NO_PROXY *", {"p1:3128", "", "*"}, "http://core", ""},
      {"NO_PROXY host", {"p1:3128", "", "other, CORE"}, "http://core", ""},
      {"NO_PROXY domain covers subdomains",
       {"p1:3128", "", "example.com"},
       "http://a.example.com",
       ""},
      {"NO_PROXY domain covers itself", {"p1:3128", "", "example.com"}, "http://example.com", ""},
      {"NO_PROXY .domain covers only subdomains",
       {"p1:3128", "", ".example.com"},
       "http://example.com",
       "p1:3128"},
      {"NO_PROXY *.domain", {"p1:3128", "", "*.example.com"}, "http://a.example.com", ""},
      {"NO_PROXY suffix is not a domain",
       {"p1:3128", "", "example.com"},
       "http://badexample.com",
       "p1:3128"},
      {"NO_PROXY with the right port", {"p1:3128", "", "core:8080"}, "http://core:8080", ""},
      {"NO_PROXY with another port", {"p1:3128", "", "core:8080"}, "http://core:9090", "p1:3128"},
      {"NO_PROXY port against the default port", {"p1:3128", "", "core:80"}, "http://core", ""},
      {"NO_PROXY IP", {"p1:3128", "", "10.0.0.5"}, "http://10.0.0.5:80", ""},
      {"NO_PROXY CIDR", {"p1:3128", "", "10.0.0.0/8"}, "http://10.1.2.3", ""},
      {"NO_PROXY CIDR not matching", {"p1:3128", "", "10.0.0.0/8"}, "http://11.1.2.3", "p1:3128"},
      {"NO_PROXY entry without host", {"p1:3128", "", ":80"}, "http://core", "p1:3128"},
  };
  for (const Case& c : cases) {
    // Puts the row's name into each failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    errors::Result<URL> target = ParseURL(c.target);
    // ASSERT rather than EXPECT: the result is dereferenced next, which needs a value.
    ASSERT_TRUE(target.ok());
    errors::Result<std::optional<URL>> choice = ProxyForURL(c.settings, *target);
    ASSERT_TRUE(choice.ok()) << choice.error()->Error();
    // The host is compared with its port, as in "p1:3128". An empty optional turns into "", the
    // table's mark for a direct connection.
    EXPECT_EQ(*choice ? (*choice)->host : "", c.proxy_host);
  }
}

TEST(ProxyForURLTest, RefusesUnusableProxies) {
  const URL target = ParseURL("http://core").value();
  // The address parses well, so the refusal comes from the scheme check and not from the parser.
  errors::Result<std::optional<URL>> socks = ProxyForURL({"socks5://p:1080", "", ""}, target);
  ASSERT_FALSE(socks.ok());
  EXPECT_EQ(socks.error()->Error(), R"(proxy: unsupported proxy scheme "socks5")");
  errors::Result<std::optional<URL>> broken = ProxyForURL({"http://p\x7f:3128", "", ""}, target);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error()->Error(),
            "invalid proxy address \"http://p\\x7f:3128\": parse \"http://p\\x7f:3128\": net/url: "
            "invalid control character in URL");
}

}  // namespace
}  // namespace svc::client
