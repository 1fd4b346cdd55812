/*
 * Measures HTTP requests and serves the collected metrics as text. The timing handler awaits the
 * rest of the chain, then passes method, route, status and elapsed seconds to Observe, which finds
 * the counter and histogram in a table of the calling thread and goes to the shared families only
 * on a miss. The scrape handler is independent of that path: it gathers whatever its sources hold
 * at that moment and writes it as one response.
 */
#include "service/metrics/http_metrics.h"

#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <unordered_map>

namespace svc::metrics {
namespace {

constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE"};

// The method's place in kMethods; kMethods.size() for any other method.
std::uint32_t MethodIndex(std::string_view method) {
  // The comparison is exact, so "get" counts as an unknown method.
  for (std::uint32_t i = 0; i < kMethods.size(); ++i) {
    if (method == kMethods[i]) return i;
  }
  return kMethods.size();
}

// Borrowed pointers: the metrics belong to the families in the registry. Series that differ only
// in status point to the same histogram, which has no status label.
struct Series {
  prometheus::Counter* requests;
  prometheus::Histogram* duration;
};

// Each thread keeps the series it has used, by instance, route, then status and method: after
// the first request of a kind, recording is two lookups, an atomic add and an observation.
using StatusSeries = std::unordered_map<std::uint32_t, Series>;
using RouteSeries = std::map<std::string, StatusSeries, std::less<>>;
thread_local std::unordered_map<std::uint64_t, RouteSeries> t_series;

// Ids are handed out once per instance and not reused, so a new instance at an old one's address
// starts with an empty table instead of finding pointers into a destroyed registry.
std::atomic<std::uint64_t> g_next_id{1};

router::net::awaitable<void> TimeRequest(router::Context& c, HTTPMetrics& metrics,
                                         const std::vector<std::string>& uncounted) {
  bool counted = true;
  // Routes are compared whole: listing "/healthz" leaves "/healthz/" counted.
  for (const std::string& route : uncounted) counted = counted && c.FullPath() != route;
  if (!counted) {
    co_await c.Next();
    co_return;
  }
  const auto start = std::chrono::steady_clock::now();
  co_await c.Next();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // The status is read only now, after the handlers further down have set it. Observe does not
  // suspend, so its thread-local table stays that of one thread even if the chain resumed on
  // another.
  metrics.Observe(c.Method(), c.FullPath(), c.Writer().Status(), took.count());
}

router::net::awaitable<void> Scrape(router::Context& c, const Collectables& sources) {
  std::vector<prometheus::MetricFamily> families;
  for (const std::shared_ptr<const prometheus::Collectable>& source : sources) {
    std::vector<prometheus::MetricFamily> more = source->Collect();
    families.insert(families.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
  }
  // The whole text is built before the headers go out, because Content-Length needs its size.
  const std::string text = prometheus::TextSerializer().Serialize(families);
  c.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  c.SetHeader("Content-Length", std::to_string(text.size()));
  c.Writer().WriteHeader(200);
  co_await c.Writer().Write(text);
}

}  // namespace

const prometheus::Histogram::BucketBoundaries& DurationBuckets() {
  // Upper bounds in ascending order, as the histogram requires. An observation above 60 seconds
  // lands only in the implicit +Inf bucket.
  static const prometheus::Histogram::BucketBoundaries buckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  return buckets;
}

HTTPMetrics::HTTPMetrics(prometheus::Registry& registry)
    : id_(g_next_id.fetch_add(1)),
      requests_(prometheus::BuildCounter()
                    .Name("nimbrel_http_requests_total")
                    .Help("HTTP requests answered, by method, route and status")
                    .Register(registry)),
      durations_(
          prometheus::BuildHistogram()
              .Name("nimbrel_http_request_duration_seconds")
              .Help("Time from a request's head to the end of its answer, by method and route")
              .Register(registry)) {}

void HTTPMetrics::Observe(std::string_view method, std::string_view route, int status,
                          double seconds) {
  if (route.empty()) route = "none";
  RouteSeries& routes = t_series[id_];
  // std::less<> lets the map search by string_view, so a string is built only for a route new to
  // this thread.
  auto per_route = routes.find(route);
  if (per_route == routes.end()) per_route = routes.try_emplace(std::string(route)).first;

  const std::uint32_t method_index = MethodIndex(method);
  // The method index is at most 9, below 16, so status and method cannot collide: GET with 200
  // gives 3200, POST with 404 gives 6466. Unknown methods share index 9 and therefore one entry.
  const std::uint32_t key = static_cast<std::uint32_t>(status) * 16 + method_index;
  auto series = per_route->second.find(key);
  if (series == per_route->second.end()) {
    const std::string method_label(method_index < kMethods.size() ? kMethods[method_index]
                                                                  : "other");
    // Add returns the existing metric when the labels are already registered, so threads that miss
    // separately still end up on the same counter and histogram.
    Series added{&requests_.Add({{"method", method_label},
                                 {"route", std::string(route)},
                                 {"status", std::to_string(status)}}),
                 &durations_.Add({{"method", method_label}, {"route", std::string(route)}},
                                 DurationBuckets())};
    series = per_route->second.emplace(key, added).first;
  }
  series->second.requests->Increment();
  series->second.duration->Observe(seconds);
}

router::Handler RequestMetricsMiddleware(std::shared_ptr<HTTPMetrics> metrics,
                                         std::vector<std::string> uncounted) {
  return [metrics = std::move(metrics), uncounted = std::move(uncounted)](router::Context& c) {
    // The coroutine receives references to the captures, so the handler object must stay alive
    // until the returned awaitable has finished.
    return TimeRequest(c, *metrics, uncounted);
  };
}

router::Handler ScrapeHandler(Collectables sources) {
  return [sources = std::move(sources)](router::Context& c) { return Scrape(c, sources); };
}

}  // namespace svc::metrics
