/*
 * Ends the process at once, after writing out by hand what _Exit may leave in buffers.
 */
#include "internal/app/exit.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/logger/logger.h"

namespace app {

void EndProcess(int status, std::string_view text) {
  svc::logger::Flush();  // log lines waiting in batches
  if (!text.empty()) {
    // One fwrite keeps the text and its line feed together when other threads write too.
    const std::string line = std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace app
