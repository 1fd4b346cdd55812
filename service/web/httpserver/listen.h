// The listening socket: the address text built from the configured host and port, and opening
// an acceptor on it (an empty host listens on every interface, IPv6 and IPv4 alike when the
// machine has IPv6; "[::1]" is an IPv6 literal; a name is resolved, preferring IPv4; port 0 lets
// the system choose). Or, under socket activation, the listening sockets a service manager
// passed (systemd's protocol: LISTEN_PID names this process, LISTEN_FDS counts the descriptors
// from 3 on), which outlive the process so that a restart refuses no connection. Failures come
// back as errors whose text names the address (or the descriptor) and the cause.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/errors/error.h"

namespace svc::httpserver {

// Host, ":" and the port in decimal, joined without any further processing.
[[nodiscard]] std::string ListenAddress(std::string_view host, int port);

// Splits "host:port" and "[v6]:port"; the port must be a decimal number from 0 to 65535.
[[nodiscard]] errors::Error SplitListenAddress(std::string_view address, std::string* host,
                                               unsigned short* port);

// Opens, binds and listens `acceptor` (which must be closed) on the address, with SO_REUSEPORT
// so that sibling acceptors can share it.
[[nodiscard]] errors::Error OpenAcceptor(boost::asio::ip::tcp::acceptor& acceptor,
                                         std::string_view address);

// What OpenAcceptor would refuse of the address, with its error text, without holding it: the
// port's range, the host's form and name lookup, and whether the host is an address of this
// machine (bound for a moment on a port the system picks, so a server already on the configured
// port is no obstacle; whether that port is free, or may be bound by this user, is not checked).
[[nodiscard]] errors::Error CheckListenAddress(std::string_view address);

// Opens `acceptor` on the very endpoint that `first` (opened by OpenAcceptor) is bound to, so
// the kernel spreads new connections of the address over both. `address` names it in errors.
[[nodiscard]] errors::Error OpenSiblingAcceptor(boost::asio::ip::tcp::acceptor& acceptor,
                                                const boost::asio::ip::tcp::acceptor& first,
                                                std::string_view address);

// The first descriptor a service manager passes.
inline constexpr int kFirstPassedFd = 3;

// The descriptors passed to process `self` by a service manager, from the values of LISTEN_PID
// and LISTEN_FDS (null when unset): kFirstPassedFd and on, LISTEN_FDS of them, when LISTEN_PID is
// `self` in decimal and LISTEN_FDS a count from 1 on; none otherwise (unset, another process's,
// malformed).
[[nodiscard]] std::vector<int> PassedFds(const char* listen_pid, const char* listen_fds, int self);

// PassedFds of this process's environment, taken once: the variables LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES are removed and the descriptors marked close-on-exec, as sd_listen_fds(1) does.
[[nodiscard]] std::vector<int> TakePassedFds();

// Opens `acceptor` (which must be closed) on the passed descriptor `fd`, which it then owns. It
// must be a listening TCP socket (IPv4 or IPv6); otherwise an error naming the descriptor, and
// `fd` stays open.
[[nodiscard]] errors::Error AdoptListener(boost::asio::ip::tcp::acceptor& acceptor, int fd);

// The address a listening descriptor is bound to ("127.0.0.1:8080", "[::]:8080"), or "fd <n>"
// when it cannot be read.
[[nodiscard]] std::string BoundAddress(int fd);

}  // namespace svc::httpserver
