#include "internal/app/app.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/app/config/config.h"
#include "internal/app/exit.h"
#include "internal/app/notify.h"
#include "internal/app/open_files.h"
#include "internal/app/signals.h"
#include "service/logger/logger.h"
#include "service/logger/setup.h"
#include "service/web/httpserver/httpserver.h"
#include "service/web/httpserver/listen.h"
#include "service/web/httpserver/server.h"

namespace app {

using svc::logger::WithContext;

namespace {

// The connection cap in force, once at start, with where it comes from.
void LogConnectionCap(const svc::contextx::Context& ctx, std::size_t cap,
                      const OpenFileLimit& open_files) {
  std::string origin =
      config::C.HTTP.MaxConns > 0
          ? "HTTP.MaxConns"
          : svc::format::Format("half the open-file limit of {}, less 32", open_files.now);
  if (open_files.now != open_files.before) {
    origin += svc::format::Format("; open-file limit raised from {} to {}", open_files.before,
                                  open_files.now);
  }
  WithContext(ctx).Infof("HTTP server: at most {} connections open ({})", cap, origin);
}

}  // namespace

svc::errors::Error Run(const svc::contextx::Context& ctx, const std::vector<Option>& opts) {
  // Taken before any other thread starts (the environment is not thread-safe).
  NotifyTarget notify = TakeNotifyTarget();
  std::vector<int> passed_fds = svc::httpserver::TakePassedFds();
  // Subscribed before any start-up work, so a stop signal during start-up waits for its end.
  SignalQueue signals;

  svc::errors::Result<svc::errors::Built<Running>> init = Init(ctx, opts, std::move(passed_fds));
  if (!init) return init.error();
  const Running& running = init->product;
  Supervisor supervisor(std::move(notify), running.injector->TaskBll, running.server,
                        running.injector->Health);
  supervisor.Start();

  for (;;) {
    int signal = signals.Wait();
    WithContext(ctx).Infof("接收到信号[{}]", SignalQueue::Name(signal));
    if (signal != SIGHUP) break;
  }

  supervisor.Stopping();
  init->cleanup();
  WithContext(ctx).Info("服务退出");
  // The pause before the end, within which the refresh loop (cancelled by the clean-up) ends.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  const bool refresh_ended = running.injector->TaskBll->Join(end);
  const std::shared_ptr<Health>& health = running.injector->Health;
  const bool pings_ended = health == nullptr || health->Join(end);
  std::this_thread::sleep_until(end);
  // A pass or a ping still blocked in the database, or a handler still holding a server thread,
  // must not see the process unwind under it.
  if (!refresh_ended || !pings_ended || !running.server->Stopped()) EndProcess(0);
  return nullptr;
}

svc::errors::Result<svc::errors::Built<Running>> Init(const svc::contextx::Context& ctx,
                                                      const std::vector<Option>& opts,
                                                      std::vector<int> passed_fds) {
  options o;
  for (const Option& set : opts) set(o);

  config::MustLoad({o.ConfigFile});
  config::PrintWithJSON();

  WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", config::C.RunMode,
                         o.Version, static_cast<int>(::getpid()));
  // Before the listener sizes its default connection cap by it.
  const OpenFileLimit open_files = RaiseOpenFileLimit();

  svc::errors::Result<Cleanup> logger = InitLogger();
  if (!logger) return logger.error();

  svc::errors::Result<svc::errors::Built<std::shared_ptr<Injector>>> injector =
      BuildInjector(config::C, o.Version);
  if (!injector) return injector.error();

  LogConnectionCap(ctx, svc::httpserver::ConnectionLimit(config::C.HTTP), open_files);
  // A listener that cannot serve ends the process at once, without clean-up.
  svc::errors::Built<std::shared_ptr<svc::httpserver::Server>> http =
      svc::httpserver::InitHTTPServer(
          ctx, injector->product->Engine, config::C.HTTP,
          [](const svc::errors::Error& error) { EndProcess(1, error->Error()); },
          std::move(passed_fds));

  if (injector->product->Health) injector->product->Health->Watch(http.product);

  return svc::errors::Built<Running>{
      Running{injector->product, http.product},
      [health = injector->product->Health, http = http.cleanup, wiring = injector->cleanup,
       logger = logger.value()] {
        if (health) health->Stopping();  // the health path answers 503 while the server drains
        http();
        wiring();
        logger();
      }};
}

svc::errors::Result<Cleanup> InitLogger() { return svc::logger::NewLogger(config::C.Log); }

}  // namespace app
