#include "internal/app/check.h"

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <string>

#include "internal/app/api/a_proxy.h"
#include "internal/app/bll/b_bulk.h"
#include "internal/app/bll/b_task.h"
#include "internal/app/config/config.h"
#include "internal/app/config/keys.h"
#include "internal/app/engine.h"
#include "internal/app/exit.h"
#include "internal/app/routes/r_api.h"
#include "service/config/load.h"
#include "service/logger/logger.h"
#include "service/logger/setup.h"
#include "service/store/mongodb.h"
#include "service/web/httpserver/listen.h"
#include "service/web/httpserver/tls.h"

namespace app {
namespace {

// How long the check waits for the database's server to say what it is.
constexpr std::chrono::seconds kServerInfoTimeout{3};

// What start-up takes without complaint but ignores, or does not take as written.
std::vector<std::string> Warnings(const config::Config& c, const svc::config::Table& tree) {
  std::vector<std::string> warnings;
  for (const svc::config::UnknownKey& key : svc::config::UnknownKeys(tree, config::KnownKeys())) {
    warnings.push_back("unknown key " + key.path +
                       (key.nearest.empty() ? ": ignored" : "; did you mean " + key.nearest + "?"));
  }
  for (std::string& ignored : svc::logger::IgnoredLogSettings(c.Log)) {
    warnings.push_back(std::move(ignored));
  }
  if (c.HTTP.CertFile.empty() != c.HTTP.KeyFile.empty()) {
    warnings.push_back(std::string(c.HTTP.CertFile.empty() ? "HTTP.KeyFile" : "HTTP.CertFile") +
                       " is set without " +
                       (c.HTTP.CertFile.empty() ? "HTTP.CertFile" : "HTTP.KeyFile") +
                       ": TLS needs both, the server speaks plain HTTP");
  }
  return warnings;
}

// A bulk pass whose writes the database's server cannot take hangs it: asks the server what it
// is when the batch is above the smallest known limit. Offline, says that it did not check.
void CheckBatch(const svc::contextx::Context& ctx, const config::Config& c) {
  if (c.Refresh.Batch <= bll::kFerretDBLargestBatch) return;
  svc::errors::Result<svc::store::ServerInfo> info =
      svc::store::AskServerInfo(c.Mongo, kServerInfoTimeout);
  if (!info) {
    svc::logger::WithContext(ctx).Infof(
        "Refresh.Batch {} not checked against the database's server, which did not answer: {}",
        c.Refresh.Batch, info.error()->Error());
    return;
  }
  if (info->ferretdb_version.empty()) return;
  svc::logger::WithContext(ctx).Warnf(
      "Refresh.Batch {} is above what FerretDB {} takes: a bulk write of {} updates or more hangs "
      "it for every client until it is restarted; set Refresh.Batch to {} or less",
      c.Refresh.Batch, info->ferretdb_version, bll::kFerretDBLargestBatch + 1,
      bll::kFerretDBLargestBatch);
}

}  // namespace

svc::errors::Error CheckConfig(const svc::contextx::Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const Option& set : opts) set(o);
  config::MustLoad({o.ConfigFile});
  const config::Config& c = config::C;

  // The tree MustLoad decoded, read again for its keys (it loaded, so it loads).
  if (svc::errors::Result<svc::config::Table> tree = svc::config::LoadTree({o.ConfigFile})) {
    for (const std::string& warning : Warnings(c, tree.value())) {
      svc::logger::WithContext(ctx).Warn(warning);
    }
  }

  // In start-up's order, so that of several faults the one start-up meets first is reported.
  // The log settings are checked, not applied: the check's own answer goes to standard error.
  if (svc::errors::Error refused = svc::logger::CheckLogger(c.Log)) return refused;
  if (svc::errors::Result<int> width = bll::NameWidth(c.Refresh.Width); !width) {
    return width.error();
  }
  if (svc::errors::Error refused = svc::store::CheckMongoSettings(c.Mongo)) return refused;
  if (svc::errors::Error refused = CheckEngineSettings(c, routes::Registrar(nullptr).Prefixes())) {
    return refused;
  }
  const std::string address = svc::httpserver::ListenAddress(c.HTTP.Host, c.HTTP.Port);
  if (svc::errors::Error err = svc::httpserver::CheckListenAddress(address)) {
    EndProcess(1, err->Error());
  }
  if (!c.HTTP.CertFile.empty() && !c.HTTP.KeyFile.empty()) {
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
    if (svc::errors::Error err = svc::httpserver::LoadTLS(tls, c.HTTP.CertFile, c.HTTP.KeyFile)) {
      EndProcess(1, err->Error());
    }
  }
  if (svc::errors::Error refused = api::CheckCoreAddress(c.CoreAddress)) return refused;
  CheckBatch(ctx, c);
  return nullptr;
}

}  // namespace app
