/*
 * Checks the request metrics through the text a scrape would return, not through internal state.
 * Some tests call Observe directly to pin down labels, totals and separation between instances;
 * others run a real handler chain synchronously against a recorder, so that timing, skipping and
 * scraping are exercised together.
 */
#include "service/metrics/http_metrics.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <thread>

#include "service/metrics/process_metrics.h"
#include "service/web/router/response_recorder.h"
#include "service/web/router/test_util.h"

namespace svc::metrics {
namespace {

std::string Text(const prometheus::Registry& registry) {
  return prometheus::TextSerializer().Serialize(registry.Collect());
}

bool Has(const std::string& text, const std::string& line) {
  // The newlines on both sides force a whole-line match; without them an expected value of 1 would
  // also accept 10 or 100.
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(HTTPMetrics, CountsByMethodRouteAndStatusWithBoundedLabels) {
  prometheus::Registry registry;
  HTTPMetrics metrics(registry);
  metrics.Observe("GET", "/core/node", 200, 0.002);
  metrics.Observe("GET", "/core/node", 200, 0.2);
  metrics.Observe("GET", "/core/node", 502, 0.01);
  metrics.Observe("GET", "", 404, 0.0001);
  // Whatever a caller sends as its method, the labels stay few.
  for (int i = 0; i < 100; ++i) metrics.Observe("M" + std::to_string(i), "", 404, 0.0001);
  // The new thread starts with an empty table and has to register the series again, yet its
  // observation must reach the same counter. Joining makes it complete before the text is taken.
  std::thread([&] { metrics.Observe("GET", "/core/node", 200, 3); }).join();

  const std::string text = Text(registry);
  EXPECT_TRUE(
      Has(text, R"(nimbrel_http_requests_total{method="GET",route="/core/node",status="200"} 3)"))
      << text;
  EXPECT_TRUE(
      Has(text, R"(nimbrel_http_requests_total{method="GET",route="/core/node",status="502"} 1)"));
  EXPECT_TRUE(
      Has(text, R"(nimbrel_http_requests_total{method="GET",route="none",status="404"} 1)"));
  EXPECT_TRUE(
      Has(text, R"(nimbrel_http_requests_total{method="other",route="none",status="404"} 100)"));
  // The three 200s and the one 502 share a histogram, since duration has no status label.
  EXPECT_TRUE(Has(
      text, R"(nimbrel_http_request_duration_seconds_count{method="GET",route="/core/node"} 4)"));
  // Buckets are cumulative: 0.002, 0.2 and 0.01 seconds fit under 0.25, the 3 seconds do not.
  EXPECT_TRUE(Has(
      text,
      R"(nimbrel_http_request_duration_seconds_bucket{method="GET",route="/core/node",le="0.25"} 3)"));
}

TEST(HTTPMetrics, EachInstanceKeepsItsOwnSeries) {
  // A thread remembers the series it used; a later instance (its registry perhaps at the same
  // address) must not be handed the series of one that is gone.
  for (int i = 1; i <= 3; ++i) {
    // Registry and metrics are destroyed at the end of each pass, while this thread's table lives
    // on. Pass i makes i observations and expects exactly i, so counts carried over or sent to an
    // old series would show.
    prometheus::Registry registry;
    HTTPMetrics metrics(registry);
    for (int n = 0; n < i; ++n) metrics.Observe("GET", "/core/node", 200, 0.001);
    EXPECT_TRUE(
        Has(Text(registry),
            R"(nimbrel_http_requests_total{method="GET",route="/core/node",status="200"} )" +
                std::to_string(i)))
        << Text(registry);
  }
}

TEST(HTTPMetrics, TimesTheChainAndScrapesEverySource) {
  auto registry = std::make_shared<prometheus::Registry>();
  auto metrics = std::make_shared<HTTPMetrics>(*registry);
  router::Handler timing = RequestMetricsMiddleware(metrics);
  router::Handler scrape = ScrapeHandler({registry, std::make_shared<ProcessMetrics>()});

  // The timing handler runs first and records when the scrape has answered: a scrape shows the
  // scrapes before it.
  const router::HandlersChain chain = {timing, scrape};
  std::string body;
  // Two rounds are needed: the first answer is written before its own request is counted, so only
  // the second body can show the value 1.
  for (int i = 0; i < 2; ++i) {
    router::Request request = router::testing::MakeRequest("GET", "/metrics");
    router::ResponseRecorder recorder;
    router::Context c(request, recorder, "127.0.0.1");
    c.Reset(&chain, "/metrics", {});
    router::testing::RunSync(c.Next());
    EXPECT_EQ(recorder.Status(), 200);
    EXPECT_EQ(recorder.SentHeader()["Content-Type"], "text/plain; version=0.0.4; charset=utf-8");
    body = recorder.Body();
  }
  EXPECT_TRUE(
      Has(body, R"(nimbrel_http_requests_total{method="GET",route="/metrics",status="200"} 1)"))
      << body;
  // The number of open descriptors varies from run to run, so the search stops right before the
  // value. Finding it proves that the second source was collected too.
  EXPECT_NE(body.find("\n# TYPE process_open_fds gauge\nprocess_open_fds "), std::string::npos)
      << body;
}

TEST(HTTPMetrics, UncountedRoutesAreServedButNotRecorded) {
  auto registry = std::make_shared<prometheus::Registry>();
  auto metrics = std::make_shared<HTTPMetrics>(*registry);
  router::Handler timing = RequestMetricsMiddleware(metrics, {"/healthz"});
  // The lambda captures nothing, so its coroutine does not depend on the lambda object staying
  // alive.
  router::Handler answer = [](router::Context& c) -> router::net::awaitable<void> {
    c.Writer().WriteHeader(200);
    co_return;
  };
  const router::HandlersChain chain = {timing, answer};
  // "/healthz/" differs from the uncounted route only by its trailing slash and must still be
  // recorded.
  for (const char* route : {"/healthz", "/core/node", "/healthz/"}) {
    router::Request request = router::testing::MakeRequest("GET", route);
    router::ResponseRecorder recorder;
    router::Context c(request, recorder, "127.0.0.1");
    c.Reset(&chain, route, {});
    router::testing::RunSync(c.Next());
    EXPECT_EQ(recorder.Status(), 200) << route;
  }
  const std::string text = Text(*registry);
  EXPECT_TRUE(
      Has(text, R"(nimbrel_http_requests_total{method="GET",route="/core/node",status="200"} 1)"))
      << text;
  EXPECT_TRUE(
      Has(text, R"(nimbrel_http_requests_total{method="GET",route="/healthz/",status="200"} 1)"))
      << text;
  // The closing quote is part of the search, so the recorded "/healthz/" does not match it.
  EXPECT_EQ(text.find(R"(route="/healthz")"), std::string::npos) << text;
}

}  // namespace
}  // namespace svc::metrics
