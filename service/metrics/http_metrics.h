// Request metrics of the HTTP engine, in a prometheus-cpp registry: requests by method, route and
// status ("nimbrel_http_requests_total") and their duration ("nimbrel_http_request_duration_
// seconds"), recorded by a handler placed first in the chain; and the scrape handler that answers
// a registry in the Prometheus text format. Label values are bounded whatever the callers send:
// the route is the matched pattern ("none" without a match), an unknown method is "other".
// Safe from any number of threads. Once a thread has seen a label set, recording is a lookup in
// the thread's own table, an atomic add to the counter and the histogram's observation (which
// prometheus-cpp guards with a short lock of its own).
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/web/router/context.h"

namespace svc::metrics {

class HTTPMetrics {
 public:
  explicit HTTPMetrics(prometheus::Registry& registry);

  // Counts one answered request and its duration.
  void Observe(std::string_view method, std::string_view route, int status, double seconds);

 private:
  const std::uint64_t id_;  // tells this instance's series apart in the threads' caches
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& durations_;
};

// Times the rest of the chain and records it in `metrics` (which must outlive the engine).
// Requests whose matched route is one of `uncounted` (a probe's route, say) are not recorded.
[[nodiscard]] router::Handler RequestMetricsMiddleware(std::shared_ptr<HTTPMetrics> metrics,
                                                       std::vector<std::string> uncounted = {});

// What a scrape collects from (a registry is one), in order.
using Collectables = std::vector<std::shared_ptr<const prometheus::Collectable>>;

// Answers the metrics of the sources as text (version 0.0.4).
[[nodiscard]] router::Handler ScrapeHandler(Collectables sources);

// The buckets of every duration histogram, in seconds.
[[nodiscard]] const prometheus::Histogram::BucketBoundaries& DurationBuckets();

}  // namespace svc::metrics
