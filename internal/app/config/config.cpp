#include "internal/app/config/config.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>

#include "internal/app/config/load.h"
#include "service/base/text/std_log.h"
#include "service/json/json.h"

namespace app::config {
namespace {

Config g_config;
std::once_flag g_load_once;

}  // namespace

const Config& C = g_config;

void MustLoad(const std::vector<std::string>& paths) {
  std::call_once(g_load_once, [&paths] {
    svc::errors::Result<Config> result = Load(paths);
    if (!result) {
      const std::string line =
          svc::text::StdLogLine(std::time(nullptr), svc::config::FailureText(result.error()));
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      std::exit(1);
    }
    g_config = std::move(result).value();
  });
}

void PrintWithJSON(const Config& config, std::ostream& out) {
  if (!config.PrintConfig) return;
  const svc::json::Encoded encoded = svc::json::MarshalIndent(config, "", " ");
  if (!encoded) {
    out << "[CONFIG] JSON marshal error: " << encoded.error()->Error();
  } else {
    out << encoded.value() << '\n';
  }
  out.flush();
}

void PrintWithJSON() { PrintWithJSON(C, std::cout); }

namespace testing {
void ReplaceC(const Config& config) { g_config = config; }
}  // namespace testing

}  // namespace app::config
