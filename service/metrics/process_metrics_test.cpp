/*
 * Checks the proc-file reader in two ways: against a made-up proc tree whose numbers are known,
 * and against the running process, where just bounds can be tested. A test fills the tree, points
 * a ProcessMetrics at its root, and turns the collected families into a name-to-value map.
 * Comparing whole maps or sizes also catches a metric that should have been absent. The tree lasts
 * as long as its FakeProc, so a scrape has to happen while that object is in scope.
 */
#include "service/metrics/process_metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace svc::metrics {
namespace {

std::map<std::string, double> Values(const std::vector<prometheus::MetricFamily>& families) {
  std::map<std::string, double> values;
  for (const prometheus::MetricFamily& family : families) {
    // One sample per family is expected; an empty family fails the test here and is then skipped,
    // so that metric[0] is not read out of range.
    EXPECT_EQ(family.metric.size(), 1u) << family.name;
    if (family.metric.empty()) continue;
    values[family.name] = family.type == prometheus::MetricType::Counter
                              ? family.metric[0].counter.value
                              : family.metric[0].gauge.value;
  }
  return values;
}

class FakeProc {
 public:
  FakeProc() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/process-metrics-test-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
    // Creates "self" and "self/fd" up front because ofstream makes files but no directories.
    std::filesystem::create_directories(root_ / "self" / "fd");
  }
  ~FakeProc() { std::filesystem::remove_all(root_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name) << text;
  }
  std::string root() const { return root_.string(); }
  std::filesystem::path path(const std::string& name) const { return root_ / name; }

 private:
  std::filesystem::path root_;
};

TEST(ProcessMetricsTest, ReadFromTheProcFiles) {
  // The name holds its own ")", so the fields can be counted only from the last one.
  FakeProc proc;
  // A command name with blanks and a parenthesis; utime 250, stime 150, starttime 1000 ticks,
  // vsize 4096000 bytes, rss 100 pages.
  proc.Write("self/stat",
             "4242 (nim (b) rel) S 1 4242 4242 0 -1 4194560 10 0 0 0 250 150 0 0 20 0 9 0 1000 "
             "4096000 100 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
  proc.Write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
  proc.Write("self/limits",
             "Limit                     Soft Limit           Hard Limit           Units\n"
             "Max processes             63704                63704                processes\n"
             "Max open files            20000                20000                files\n");
  for (const char* fd : {"0", "1", "2"}) proc.Write(std::string("self/fd/") + fd, "");

  // Tick and page sizes come from the machine running the test. At 100 ticks per second, 250 + 150
  // ticks are 4 s of CPU time, and 1000 ticks put the start at 1700000010.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::map<std::string, double> values = Values(ProcessMetrics(proc.root()).Collect());
  EXPECT_EQ(values, (std::map<std::string, double>{
                        {"process_cpu_seconds_total", 400 / ticks},
                        {"process_max_fds", 20000},
                        {"process_open_fds", 3},
                        {"process_resident_memory_bytes", 100.0 * ::sysconf(_SC_PAGESIZE)},
                        {"process_start_time_seconds", 1700000000 + 1000 / ticks},
                        {"process_virtual_memory_bytes", 4096000},
                    }));
}

TEST(ProcessMetricsTest, WhatCannotBeReadIsLeftOut) {
  FakeProc proc;
  proc.Write("self/stat", "4242 (nimbrel) S 1 2 3\n");  // cut short
  proc.Write("self/limits", "Max open files            unlimited            unlimited   files\n");
  // Removed rather than left empty: an empty directory can still be listed.
  std::filesystem::remove(proc.path("self/fd"));
  EXPECT_TRUE(ProcessMetrics(proc.root()).Collect().empty());

  // One bad field drops the memory metrics too, although 4096000 and 100 are readable.
  proc.Write("self/stat",  // utime is no number
             "4242 (nimbrel) S 1 4242 4242 0 -1 4194560 10 0 0 0 x 150 0 0 20 0 9 0 1000 4096000 "
             "100\n");
  EXPECT_TRUE(ProcessMetrics(proc.root()).Collect().empty());
}

TEST(ProcessMetricsTest, ThisProcess) {
  const std::map<std::string, double> values = Values(ProcessMetrics().Collect());
  ASSERT_EQ(values.size(), 6u);
  EXPECT_GT(values.at("process_resident_memory_bytes"), 0);
  EXPECT_GE(values.at("process_virtual_memory_bytes"), values.at("process_resident_memory_bytes"));
  EXPECT_GE(values.at("process_open_fds"), 3);
  EXPECT_GE(values.at("process_max_fds"), values.at("process_open_fds"));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(values.at("process_start_time_seconds"), 1e9);
  // The boot time is in whole seconds, so the computed start gets a second of slack.
  EXPECT_LE(values.at("process_start_time_seconds"), now + 1);
}

}  // namespace
}  // namespace svc::metrics
