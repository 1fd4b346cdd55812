#include "internal/app/check.h"

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/asio/ssl/context.hpp>

#include "internal/app/app.h"
#include "internal/app/config/config.h"
#include "internal/app/engine.h"
#include "internal/app/exit.h"
#include "internal/app/router/r_api.h"
#include "service/store/mongodb.h"
#include "service/web/httpserver/tls.h"

namespace app {

svc::errors::Error CheckConfig(const std::vector<Option>& opts) {
  options o;
  for (const Option& set : opts) set(o);
  config::MustLoad({o.ConfigFile});
  const config::Config& c = config::C;

  if (svc::errors::Error refused = svc::store::CheckMongoSettings(c.Mongo)) return refused;
  if (svc::errors::Error refused = CheckEngineSettings(c, router::Router(nullptr).Prefixes())) {
    return refused;
  }
  if (!c.HTTP.CertFile.empty() && !c.HTTP.KeyFile.empty()) {
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
    if (svc::errors::Error err = svc::httpserver::LoadTLS(tls, c.HTTP.CertFile, c.HTTP.KeyFile)) {
      EndProcess(1, err->Error());
    }
  }
  // Last: it applies the configured level and output (opening the log file as start-up would).
  svc::errors::Result<Cleanup> logger = InitLogger();
  if (!logger) return logger.error();
  logger.value()();
  return nullptr;
}

}  // namespace app
