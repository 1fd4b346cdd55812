// The server's TLS settings: TLS 1.2 at least (1.3 allowed), the certificate chain and the private
// key loaded from PEM files. A missing or unreadable file, a bad certificate or a key that does
// not match the certificate is returned as an error naming the file.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/asio/ssl/context.hpp>
#include <string>

#include "service/base/errors/error.h"

namespace svc::httpserver {

[[nodiscard]] errors::Error LoadTLS(boost::asio::ssl::context& context,
                                    const std::string& cert_file, const std::string& key_file);

}  // namespace svc::httpserver
