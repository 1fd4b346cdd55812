#include "internal/app/check.h"

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/asio/ssl/context.hpp>

#include "internal/app/bll/b_task.h"
#include "internal/app/config/config.h"
#include "internal/app/engine.h"
#include "internal/app/exit.h"
#include "internal/app/router/r_api.h"
#include "service/logger/setup.h"
#include "service/store/mongodb.h"
#include "service/web/httpserver/tls.h"

namespace app {

svc::errors::Error CheckConfig(const std::vector<Option>& opts) {
  options o;
  for (const Option& set : opts) set(o);
  config::MustLoad({o.ConfigFile});
  const config::Config& c = config::C;

  // In start-up's order, so that of several faults the one start-up meets first is reported.
  // The log settings are checked, not applied: the check's own answer goes to standard error.
  if (svc::errors::Error refused = svc::logger::CheckLogger(c.Log)) return refused;
  if (svc::errors::Result<int> width = bll::NameWidth(c.Refresh.Width); !width) {
    return width.error();
  }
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
  return nullptr;
}

}  // namespace app
