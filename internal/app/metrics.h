// The service's metrics, when the configuration turns them on: one prometheus-cpp registry with
// the HTTP requests (service/metrics), the forwards to the core service, the name refresh passes
// and the build; and the process's own metrics beside it. Built once by the wiring; its observers
// may be called from any thread.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/app/bll/b_task.h"
#include "service/base/errors/result.h"
#include "service/config/config.h"
#include "service/metrics/http_metrics.h"
#include "service/metrics/process_metrics.h"

namespace app {

class AppMetrics {
 public:
  explicit AppMetrics(const std::string& version);

  // Records one forward of a node query: its duration and whether the core service failed it.
  void ObserveForward(double seconds, bool failed);
  // Records one refresh pass.
  void ObservePass(const bll::PassStats& pass);

  const std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  const std::shared_ptr<svc::metrics::HTTPMetrics> http =
      std::make_shared<svc::metrics::HTTPMetrics>(*registry);
  // The process's own (process_*), read at each scrape.
  const std::shared_ptr<svc::metrics::ProcessMetrics> process =
      std::make_shared<svc::metrics::ProcessMetrics>();

 private:
  prometheus::Histogram& forward_duration_;
  prometheus::Counter& forward_failures_;
  prometheus::Family<prometheus::Counter>& passes_;
  prometheus::Counter& passes_ok_;
  prometheus::Counter& passes_failed_;
  prometheus::Counter& nodes_read_;
  prometheus::Counter& names_written_;
  prometheus::Counter& database_errors_;
  prometheus::Histogram& pass_duration_;
};

// Where the metrics are served: the configured path, "/metrics" when empty, checked by
// CheckOwnRoutePath.
[[nodiscard]] svc::errors::Result<std::string> MetricsPath(
    const svc::config::Metrics& c, const std::vector<std::string>& api_prefixes);

// A route of the service's own, outside its API: refused when it is not a plain absolute path (a
// ":" or "*" would make it a pattern) or lies below one of the API's prefixes (it could shadow an
// API route). `what` names it in the refusal ("metrics path").
[[nodiscard]] svc::errors::Error CheckOwnRoutePath(const std::string& what, const std::string& path,
                                                   const std::vector<std::string>& api_prefixes);

}  // namespace app
