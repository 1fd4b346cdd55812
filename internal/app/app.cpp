#include "internal/app/app.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/app/config/config.h"
#include "internal/app/injector.h"
#include "internal/app/signals.h"
#include "service/logger/logger.h"
#include "service/logger/setup.h"
#include "service/web/httpserver/httpserver.h"

namespace app {

using svc::logger::WithContext;

svc::errors::Error Run(const svc::contextx::Context& ctx, const std::vector<Option>& opts) {
  // Subscribed before any start-up work, so a stop signal during start-up waits for its end.
  SignalQueue signals;

  InitResult init = Init(ctx, opts);
  if (init.err) return init.err;

  for (;;) {
    int signal = signals.Wait();
    WithContext(ctx).Infof("接收到信号[%s]", SignalQueue::Name(signal));
    if (signal != SIGHUP) break;
  }

  init.cleanup();
  WithContext(ctx).Info("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Background work (the refresh loop's pause) may still run: end without unwinding it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

InitResult Init(const svc::contextx::Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const Option& set : opts) set(o);

  config::MustLoad({o.ConfigFile});
  config::PrintWithJSON();

  WithContext(ctx).Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d", config::C.RunMode,
                         o.Version, static_cast<int>(::getpid()));

  InitResult logger = InitLogger();
  if (logger.err) return {nullptr, logger.err};

  InjectorResult injector = BuildInjector();
  if (injector.err) return {nullptr, injector.err};

  Cleanup http = svc::httpserver::InitHTTPServer(ctx, injector.injector->Engine, config::C.HTTP);

  return {[http, wiring = injector.cleanup, logger = logger.cleanup] {
            http();
            wiring();
            logger();
          },
          nullptr};
}

InitResult InitLogger() {
  auto [cleanup, err] = svc::logger::NewLogger(config::C.Log);
  if (err) return {nullptr, err};
  return {cleanup, nullptr};
}

}  // namespace app
