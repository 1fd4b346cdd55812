#include "service/metrics/process_metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>

namespace svc::metrics {
namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Add(std::vector<prometheus::MetricFamily>& out, const char* name, const char* help,
         prometheus::MetricType type, double value) {
  prometheus::MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = type;
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(metric);
  out.push_back(std::move(family));
}

void Gauge(std::vector<prometheus::MetricFamily>& out, const char* name, const char* help,
           double value) {
  Add(out, name, help, prometheus::MetricType::Gauge, value);
}

// The fields of self/stat from the state on (field 3 of proc(5)), after the command name, which
// may hold blanks and parentheses itself.
std::vector<std::string> StatFields(const std::string& stat) {
  std::vector<std::string> fields;
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// The boot time in seconds since the epoch, from the "btime" line of stat.
std::optional<double> BootTime(const std::string& stat) {
  std::istringstream in(stat);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

// The soft limit of the "Max open files" line of self/limits; nothing when unlimited.
std::optional<double> MaxOpenFiles(const std::string& limits) {
  constexpr std::string_view kLine = "Max open files";
  std::istringstream in(limits);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(kLine, 0) != 0) continue;
    std::istringstream values(line.substr(kLine.size()));
    std::string soft;
    values >> soft;
    if (soft.empty() || soft == "unlimited") return std::nullopt;
    return std::stod(soft);
  }
  return std::nullopt;
}

std::optional<double> OpenFiles(const std::string& dir) {
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(fds);
  return count;  // the listing's own descriptor included, as other exporters count it
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessMetrics::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  try {
    if (std::optional<std::string> stat = ReadFile(proc_ + "/self/stat")) {
      // utime, stime, starttime, vsize and rss are fields 14, 15, 22, 23 and 24.
      const std::vector<std::string> fields = StatFields(*stat);
      if (fields.size() >= 22) {
        Add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
            prometheus::MetricType::Counter,
            (std::stod(fields[11]) + std::stod(fields[12])) / ticks);
        Gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
              std::stod(fields[21]) * page);
        Gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
              std::stod(fields[20]));
        std::optional<std::string> system = ReadFile(proc_ + "/stat");
        if (std::optional<double> boot = system ? BootTime(*system) : std::nullopt) {
          Gauge(out, "process_start_time_seconds",
                "Start time of the process since unix epoch in seconds.",
                *boot + std::stod(fields[19]) / ticks);
        }
      }
    }
  } catch (const std::exception&) {
    // A number that did not parse: what was added stays, the rest of the file is left out.
  }
  if (std::optional<double> open = OpenFiles(proc_ + "/self/fd")) {
    Gauge(out, "process_open_fds", "Number of open file descriptors.", *open);
  }
  try {
    std::optional<std::string> limits = ReadFile(proc_ + "/self/limits");
    if (std::optional<double> max = limits ? MaxOpenFiles(*limits) : std::nullopt) {
      Gauge(out, "process_max_fds", "Maximum number of open file descriptors.", *max);
    }
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace svc::metrics
