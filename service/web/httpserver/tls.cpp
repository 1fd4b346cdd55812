#include "service/web/httpserver/tls.h"

#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace svc::httpserver {
namespace {

// The open error of a file that cannot be read, as "open <path>: <reason>"; null when readable.
errors::Error CheckReadable(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return errors::Plain("open " + path + ": " + std::strerror(errno));
  std::fclose(file);
  return nullptr;
}

}  // namespace

errors::Error LoadTLS(boost::asio::ssl::context& context, const std::string& cert_file,
                      const std::string& key_file) {
  if (errors::Error err = CheckReadable(cert_file)) return err;
  if (errors::Error err = CheckReadable(key_file)) return err;
  if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
    return errors::Plain("tls: cannot set the minimum version to TLS 1.2");
  }
  context.set_options(boost::asio::ssl::context::default_workarounds |
                      boost::asio::ssl::context::no_compression);
  boost::system::error_code ec;
  context.use_certificate_chain_file(cert_file, ec);
  if (ec)
    return errors::Plain("tls: failed to load certificate " + cert_file + ": " + ec.message());
  context.use_private_key_file(key_file, boost::asio::ssl::context::pem, ec);
  if (ec) return errors::Plain("tls: failed to load private key " + key_file + ": " + ec.message());
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    return errors::Plain("tls: private key " + key_file + " does not match certificate " +
                         cert_file);
  }
  return nullptr;
}

}  // namespace svc::httpserver
