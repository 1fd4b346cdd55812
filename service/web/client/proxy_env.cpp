/*
 * Decides whether a request goes through a proxy, and through which. ProxyForURL picks the address
 * by the target's scheme, lets Bypass test the host and port against the exceptions, and only then
 * parses the address, so a malformed proxy address causes no error for a target that goes
 * directly. The environment is read in one place and handed on as a plain record, which lets
 * callers supply their own settings instead.
 */
#include "service/web/client/proxy_env.h"

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "service/base/format/format.h"
#include "service/base/text/ascii.h"

namespace svc::client {
namespace {

namespace ip = boost::asio::ip;

// An upper-case variable that is set but empty counts as unset and gives way to the lower-case
// one. The value is copied, since getenv's storage may change later.
std::string GetEnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return {};
}

std::optional<ip::address> ParseIP(std::string_view text) {
  boost::system::error_code ec;
  ip::address address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// The block is parsed in the address's own family, so an IPv4 block never matches an IPv6 address:
// the parse fails and the answer is false.
bool InNetwork(const ip::address& address, std::string_view cidr) {
  boost::system::error_code ec;
  if (address.is_v4()) {
    ip::network_v4 net = ip::make_network_v4(std::string(cidr), ec);
    return !ec && net.hosts().find(address.to_v4()) != net.hosts().end();
  }
  ip::network_v6 net = ip::make_network_v6(std::string(cidr), ec);
  return !ec && net.hosts().find(address.to_v6()) != net.hosts().end();
}

// True when NO_PROXY (and the loopback rule) let the request go directly.
bool Bypass(std::string_view no_proxy, const std::string& host, const std::string& port) {
  if (host == "localhost") return true;
  const std::optional<ip::address> address = ParseIP(host);
  if (address && address->is_loopback()) return true;
  while (!no_proxy.empty()) {
    const std::size_t comma = no_proxy.find(',');
    std::string entry = text::ToLowerAscii(text::TrimBlanks(no_proxy.substr(0, comma)));
    // Moves past the entry before any continue below, or the loop would not end. For "other, CORE"
    // the first pass takes "other" and leaves " CORE", which the second trims and lowers to
    // "core".
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {  // a CIDR block
      if (address && InNetwork(*address, entry)) return true;
      continue;
    }
    // An entry may carry a port: "host:port", "[v6]:port"; a bare IPv6 address has none.
    std::string entry_host = entry;
    std::string entry_port;
    // A bare "fe80::1" must be recognised as an address first, or its last colon would be taken
    // for a port separator. "[fe80::1]:80" is no address, so it splits into "[fe80::1]" and "80",
    // and the brackets then come off.
    if (!ParseIP(entry)) {
      if (const std::size_t colon = entry.rfind(':'); colon != std::string::npos) {
        entry_host = entry.substr(0, colon);
        entry_port = entry.substr(colon + 1);
      }
      if (entry_host.size() >= 2 && entry_host.front() == '[' && entry_host.back() == ']') {
        entry_host = entry_host.substr(1, entry_host.size() - 2);
      }
    }
    // Skipping an entry without a host, such as ":80", also keeps front() below from being called
    // on an empty string.
    if (entry_host.empty() || (!entry_port.empty() && entry_port != port)) continue;
    if (const std::optional<ip::address> entry_ip = ParseIP(entry_host)) {
      if (address && *address == *entry_ip) return true;
      continue;
    }
    // "foo.com" matches foo.com and its subdomains, ".foo.com" and "*.foo.com" only subdomains.
    if (entry_host.rfind("*.", 0) == 0) entry_host.erase(0, 1);
    // Both forms end up with a leading dot, so a suffix match falls on a label boundary. "foo.com"
    // becomes ".foo.com": it matches "a.foo.com" but not "badfoo.com", and the bare "foo.com"
    // passes only through the second test, which match_host enables.
    const bool match_host = entry_host.front() != '.';
    if (match_host) entry_host.insert(0, ".");
    const std::string lower_host = text::ToLowerAscii(host);
    if ((lower_host.size() > entry_host.size() &&
         lower_host.compare(lower_host.size() - entry_host.size(), std::string::npos, entry_host) ==
             0) ||
        (match_host && lower_host == entry_host.substr(1))) {
      return true;
    }
  }
  return false;
}

}  // namespace

const ProxySettings& ProxySettingsFromEnvironment() {
  static const ProxySettings settings{GetEnvAny("HTTP_PROXY", "http_proxy"),
                                      GetEnvAny("HTTPS_PROXY", "https_proxy"),
                                      GetEnvAny("NO_PROXY", "no_proxy")};
  return settings;
}

errors::Result<std::optional<URL>> ProxyForURL(const ProxySettings& settings, const URL& target) {
  const std::string& address =
      target.scheme == "https" ? settings.https_proxy : settings.http_proxy;
  const std::optional<URL> direct;
  if (address.empty()) return direct;
  std::string port = target.Port();
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  if (Bypass(settings.no_proxy, target.Hostname(), port)) return direct;

  // An address without a scheme is read as http://address; the first error stands.
  errors::Result<URL> parsed = ParseURL(address);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) {
    errors::Result<URL> with_scheme = ParseURL("http://" + address);
    if (with_scheme) {
      parsed = std::move(with_scheme);
    } else if (parsed) {
      parsed = with_scheme.error();  // it lacks a scheme or a host and cannot take one
    }
  }
  if (!parsed) {
    return errors::Plain("invalid proxy address " + format::Quote(address) + ": " +
                         parsed.error()->Error());
  }
  if (parsed->scheme != "http") {
    return errors::Plain("proxy: unsupported proxy scheme " + format::Quote(parsed->scheme));
  }
  return std::optional<URL>(std::move(parsed).value());
}

}  // namespace svc::client
