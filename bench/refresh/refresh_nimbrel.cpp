// One name refresh pass of the service's own code over a database, timed: the serial pass, or the
// bulk pass with BATCH nodes per write.
// Usage: refresh_nimbrel <mongodb uri> <database> [BATCH]. Prints
// "seconds=<wall> max_rss_kib=<peak>".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/app/bll/b_task.h"
#include "service/config/config.h"
#include "service/store/mongodb.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <mongodb uri> <database> [BATCH]\n", argv[0]);
    return 2;
  }
  svc::config::Mongo mongo;
  mongo.Addr = argv[1];
  auto client = svc::store::NewMongoDB(mongo);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error()->Error().c_str());
    return 1;
  }
  app::bll::TaskOptions options;
  if (argc == 4) options.batch = static_cast<std::int32_t>(std::atoi(argv[3]));
  app::bll::Task task(client->product, argv[2], options);
  const auto start = std::chrono::steady_clock::now();
  svc::errors::Error err = task.updateName();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (err) {
    std::fprintf(stderr, "%s\n", err->Error().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.3f max_rss_kib=%ld\n", elapsed.count(), usage.ru_maxrss);
  client->cleanup();
  return 0;
}
