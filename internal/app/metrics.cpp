/*
 * Registers the service's metrics in one registry and turns the events of the proxy and the
 * refresh task into counts and durations. The constructor creates each series once and keeps
 * references to them, so the observers update them without a lookup. The two path functions at the
 * end decide where the service's own routes may be served, so that none of them collides with the
 * API.
 */
#include "internal/app/metrics.h"

#include <prometheus/gauge.h>

namespace app {
namespace {

// Passes take from milliseconds (a few nodes) to many minutes (millions).
const prometheus::Histogram::BucketBoundaries kPassBuckets = {0.01, 0.1, 0.5, 1,   5,   10,
                                                              30,   60,  120, 300, 600, 1800};

}  // namespace

// The initializers run in the order the members are declared in the class, not as listed here:
// `registry` must stay declared before the references made from it, and `passes_` before the two
// counters added to it. The registry owns what these references point to.
AppMetrics::AppMetrics(const std::string& version)
    : forward_duration_(prometheus::BuildHistogram()
                            .Name("nimbrel_upstream_duration_seconds")
                            .Help("Time of a node query forwarded to the core service")
                            .Register(*registry)
                            .Add({}, svc::metrics::DurationBuckets())),
      forward_failures_(prometheus::BuildCounter()
                            .Name("nimbrel_upstream_errors_total")
                            .Help("Forwards the core service failed: no answer, or one broken off")
                            .Register(*registry)
                            .Add({})),
      passes_(prometheus::BuildCounter()
                  .Name("nimbrel_refresh_passes_total")
                  .Help("Name refresh passes, by whether the node list could be read")
                  .Register(*registry)),
      passes_ok_(passes_.Add({{"result", "ok"}})),
      passes_failed_(passes_.Add({{"result", "failed"}})),
      nodes_read_(prometheus::BuildCounter()
                      .Name("nimbrel_refresh_nodes_read_total")
                      .Help("Nodes read by the name refresh passes")
                      .Register(*registry)
                      .Add({})),
      names_written_(prometheus::BuildCounter()
                         .Name("nimbrel_refresh_names_written_total")
                         .Help("Sortable names written by the name refresh passes")
                         .Register(*registry)
                         .Add({})),
      database_errors_(prometheus::BuildCounter()
                           .Name("nimbrel_refresh_database_errors_total")
                           .Help("Reads and writes of the name refresh the database refused")
                           .Register(*registry)
                           .Add({})),
      pass_duration_(prometheus::BuildHistogram()
                         .Name("nimbrel_refresh_pass_duration_seconds")
                         .Help("Duration of a name refresh pass")
                         .Register(*registry)
                         .Add({}, kPassBuckets)) {
  // No reference is kept, since the value stays 1 for the life of the process; the information is
  // in the label.
  prometheus::BuildGauge()
      .Name("nimbrel_build_info")
      .Help("The running build: always 1, its version as a label")
      .Register(*registry)
      .Add({{"version", version}})
      .Set(1);
}

void AppMetrics::ObserveForward(double seconds, bool failed) {
  forward_duration_.Observe(seconds);
  // A failed forward is counted here and its duration is recorded too, so the histogram covers
  // failures as well.
  if (failed) forward_failures_.Increment();
}

void AppMetrics::ObservePass(const bll::PassStats& pass) {
  (pass.read_ok ? passes_ok_ : passes_failed_).Increment();
  nodes_read_.Increment(static_cast<double>(pass.read));
  names_written_.Increment(static_cast<double>(pass.written));
  // A node list that could not be read counts as one more database error: with `failed` at 2 and
  // `read_ok` false the counter rises by 3, with `read_ok` true by 2.
  database_errors_.Increment(static_cast<double>(pass.failed + (pass.read_ok ? 0 : 1)));
  pass_duration_.Observe(pass.seconds);
}

svc::errors::Result<std::string> MetricsPath(const svc::config::Metrics& c,
                                             const std::vector<std::string>& api_prefixes) {
  const std::string path = c.Path.empty() ? "/metrics" : c.Path;
  // An Error is true when it holds a refusal; CheckOwnRoutePath returns null for an accepted path.
  // The default path is checked like a configured one.
  if (svc::errors::Error refused = CheckOwnRoutePath("metrics path", path, api_prefixes)) {
    return refused;
  }
  return path;
}

svc::errors::Error CheckOwnRoutePath(const std::string& what, const std::string& path,
                                     const std::vector<std::string>& api_prefixes) {
  // The test for empty has to come first, since front() on an empty string is undefined.
  if (path.empty() || path.front() != '/' || path.find_first_of(":*") != std::string::npos) {
    return svc::errors::Plain(what + " must be a plain absolute path: " + path);
  }
  for (const std::string& prefix : api_prefixes) {
    // "/core/" also holds "/core" itself, which the router would redirect into it.
    const std::string_view bare = std::string_view(prefix).substr(0, prefix.size() - 1);
    // With the prefix "/core/", both "/core/x" and "/core" are refused, while "/corex" passes. The
    // comparison relies on prefixes that end in a slash; an empty prefix would refuse every path.
    if (path.starts_with(prefix) || path == bare) {
      return svc::errors::Plain(what + " " + path + " lies below the API's prefix " + prefix);
    }
  }
  return nullptr;
}

}  // namespace app
