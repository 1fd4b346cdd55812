// Test helpers for the router's tests: running a coroutine to completion and building requests.
#pragma once

// clang-format off
#include <utility>  // before Boost: awaitable.hpp needs std::exchange
// clang-format on

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <string_view>

#include "service/web/router/context.h"
#include "service/web/router/string_view.h"

namespace svc::router::testing {

// Runs the awaitable on a private io_context until it finishes; rethrows what it throws.
template <class T>
T RunSync(net::awaitable<T> task) {
  net::io_context io;
  std::exception_ptr failure;
  T result{};
  net::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    result = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return result;
}

inline void RunSync(net::awaitable<void> task) {
  net::io_context io;
  std::exception_ptr failure;
  net::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

inline Request MakeRequest(std::string_view method, std::string_view target) {
  Request request;
  request.method_string(ToBeast(method));
  request.target(ToBeast(target));
  request.version(11);
  return request;
}

}  // namespace svc::router::testing
