// The process's own metrics, the ones every Prometheus client library exports, read from the proc
// file system at each scrape: CPU time, resident and virtual memory, open and allowed file
// descriptors, and the start time. A file that cannot be read (or parsed) leaves its metrics out of
// that scrape; nothing fails. Safe from any thread; holds no state besides where to read.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace svc::metrics {

class ProcessMetrics final : public prometheus::Collectable {
 public:
  // `proc`: where the proc file system is mounted; its "self" is the process described.
  explicit ProcessMetrics(std::string proc = "/proc") : proc_(std::move(proc)) {}

  // process_cpu_seconds_total (user and system), process_resident_memory_bytes,
  // process_virtual_memory_bytes, process_start_time_seconds (since the epoch), process_open_fds,
  // process_max_fds (the soft limit; left out when unlimited).
  [[nodiscard]] std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::string proc_;
};

}  // namespace svc::metrics
