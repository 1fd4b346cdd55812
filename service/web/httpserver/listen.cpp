#include "service/web/httpserver/listen.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "service/base/text/decimal.h"

namespace svc::httpserver {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

errors::Error AddressError(std::string_view address, std::string_view why) {
  return errors::Plain("address " + std::string(address) + ": " + std::string(why));
}

errors::Error ListenError(std::string_view address, std::string_view op,
                          const boost::system::error_code& ec) {
  return errors::Plain("listen tcp " + std::string(address) + ": " + std::string(op) + ": " +
                       ec.message());
}

// Opens `acceptor` on the endpoint's protocol and binds it. `dual_stack`: an IPv6 socket that
// also takes IPv4 connections. `shared`: the address may be bound again by sibling acceptors
// (SO_REUSEPORT); a `listen` of false only reserves the address.
errors::Error Bind(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, std::string_view address,
                   bool dual_stack, bool shared, bool listen) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ListenError(address, "socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (shared) {
    const int on = 1;
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  if (dual_stack) acceptor.set_option(net::ip::v6_only(false), ec);
  const char* step = "bind";
  acceptor.bind(endpoint, ec);
  if (!ec && listen) {
    step = "listen";
    acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  }
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return ListenError(address, step, ec);
  }
  return nullptr;
}

// Binds and listens with SO_REUSEPORT, so that sibling acceptors can share the address. Sharing
// would also let a socket of another process with that option take half of the connections
// without an error, so a fixed port is first bound without it for a moment: in use is in use.
errors::Error BindAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                            std::string_view address, bool dual_stack) {
  if (endpoint.port() != 0) {
    tcp::acceptor probe(acceptor.get_executor());
    if (errors::Error err = Bind(probe, endpoint, address, dual_stack, false, false)) return err;
  }
  return Bind(acceptor, endpoint, address, dual_stack, /*shared=*/true, /*listen=*/true);
}

// At most this many passed descriptors are taken: a larger count is a mistake, not sockets.
constexpr long kMaxPassedFds = 1024;

// The endpoint a socket is bound to, when it is an IPv4 or IPv6 one.
bool LocalEndpoint(int fd, tcp::endpoint* endpoint) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return false;
  if (storage.ss_family != AF_INET && storage.ss_family != AF_INET6) return false;
  endpoint->resize(length);
  std::memcpy(endpoint->data(), &storage, length);
  return true;
}

}  // namespace

std::string ListenAddress(std::string_view host, int port) {
  return std::string(host) + ":" + std::to_string(port);
}

errors::Error SplitListenAddress(std::string_view address, std::string* host,
                                 unsigned short* port) {
  std::string_view port_text;
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return AddressError(address, "missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return AddressError(address, "missing port in address");
    }
    *host = std::string(address.substr(1, close - 1));
    port_text = address.substr(close + 2);
  } else {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return AddressError(address, "missing port in address");
    std::string_view host_text = address.substr(0, colon);
    if (host_text.find(':') != std::string_view::npos) {
      return AddressError(address, "too many colons in address");
    }
    if (host_text.find_first_of("[]") != std::string_view::npos) {
      return AddressError(address, "unexpected '[' or ']' in address");
    }
    *host = std::string(host_text);
    port_text = address.substr(colon + 1);
  }
  const std::optional<unsigned> value = text::ParseDecimal<unsigned>(port_text);
  if (!value || *value > 65535) return AddressError(port_text, "invalid port");
  *port = static_cast<unsigned short>(*value);
  return nullptr;
}

namespace {

// The endpoint to bind for `address`: its port, and its host as an IP literal or the first
// address a name resolves to (IPv4 preferred). `any`: the host is empty (every interface; the
// endpoint is then not set).
errors::Error ListenEndpoint(const net::any_io_executor& executor, std::string_view address,
                             tcp::endpoint& endpoint, bool& any) {
  std::string host;
  unsigned short port = 0;
  if (errors::Error err = SplitListenAddress(address, &host, &port)) {
    return errors::Plain("listen tcp " + std::string(address) + ": " + err->Error());
  }
  any = host.empty();
  if (any) {
    endpoint = tcp::endpoint(tcp::v6(), port);
    return nullptr;
  }
  boost::system::error_code ec;
  net::ip::address ip = net::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(ip, port);
    return nullptr;
  }

  tcp::resolver resolver(executor);
  auto results = resolver.resolve(host, std::to_string(port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return errors::Plain("listen tcp " + std::string(address) + ": lookup " + host + ": " +
                         (ec ? ec.message() : std::string("no such host")));
  }
  endpoint = results.begin()->endpoint();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      endpoint = entry.endpoint();
      break;
    }
  }
  return nullptr;
}

}  // namespace

errors::Error OpenAcceptor(tcp::acceptor& acceptor, std::string_view address) {
  tcp::endpoint endpoint;
  bool any = false;
  if (errors::Error err = ListenEndpoint(acceptor.get_executor(), address, endpoint, any)) {
    return err;
  }
  if (any) {
    // Every interface: one IPv6 socket that takes IPv4 too, or IPv4 alone without IPv6.
    errors::Error err = BindAndListen(acceptor, endpoint, address, /*dual_stack=*/true);
    if (err == nullptr) return nullptr;
    return BindAndListen(acceptor, tcp::endpoint(tcp::v4(), endpoint.port()), address, false);
  }
  return BindAndListen(acceptor, endpoint, address, false);
}

errors::Error CheckListenAddress(std::string_view address) {
  net::io_context io;
  tcp::endpoint endpoint;
  bool any = false;
  if (errors::Error err = ListenEndpoint(io.get_executor(), address, endpoint, any)) return err;
  if (any) return nullptr;
  // The host must be an address of this machine. Bound on a port the system picks, never the
  // configured one, which a running server may hold.
  endpoint.port(0);
  tcp::acceptor probe(io);
  if (errors::Error err = Bind(probe, endpoint, address, false, false, false)) return err;
  boost::system::error_code ignored;
  probe.close(ignored);
  return nullptr;
}

errors::Error OpenSiblingAcceptor(tcp::acceptor& acceptor, const tcp::acceptor& first,
                                  std::string_view address) {
  boost::system::error_code ec;
  const tcp::endpoint endpoint = first.local_endpoint(ec);
  if (ec) return ListenError(address, "socket", ec);
  const bool dual_stack = endpoint.address().is_v6() && endpoint.address().is_unspecified();
  return Bind(acceptor, endpoint, address, dual_stack, /*shared=*/true, /*listen=*/true);
}

std::vector<int> PassedFds(const char* listen_pid, const char* listen_fds, int self) {
  // Decimal numbers, as the service manager writes them.
  const std::optional<long> pid = text::ParseDecimal<long>(listen_pid);
  const std::optional<long> count = text::ParseDecimal<long>(listen_fds);
  if (pid != self || !count || *count < 1 || *count > kMaxPassedFds) return {};
  std::vector<int> fds;
  for (int i = 0; i < *count; ++i) fds.push_back(kFirstPassedFd + i);
  return fds;
}

std::vector<int> TakePassedFds() {
  std::vector<int> fds =
      PassedFds(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), static_cast<int>(::getpid()));
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  for (int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return fds;
}

errors::Error AdoptListener(tcp::acceptor& acceptor, int fd) {
  const std::string name = "listen fd " + std::to_string(fd);
  int type = 0;
  int listening = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
    return errors::Plain(name + ": " + std::strerror(errno));
  }
  length = sizeof listening;
  ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
  tcp::endpoint endpoint;
  if (type != SOCK_STREAM || listening == 0 || !LocalEndpoint(fd, &endpoint)) {
    return errors::Plain(name + ": not a listening TCP socket");
  }
  boost::system::error_code ec;
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) return errors::Plain(name + ": " + ec.message());
  return nullptr;
}

std::string BoundAddress(int fd) {
  tcp::endpoint endpoint;
  if (!LocalEndpoint(fd, &endpoint)) return "fd " + std::to_string(fd);
  const net::ip::address ip = endpoint.address();
  const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return ListenAddress(host, endpoint.port());
}

}  // namespace svc::httpserver
