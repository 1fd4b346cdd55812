#include "service/web/middleware/recovery_middleware.h"

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "service/base/errors/response.h"
#include "service/base/errors/throw_stack.h"
#include "service/logger/logger.h"
#include "service/web/middleware/stack.h"
#include "service/web/response/response.h"

namespace svc::middleware {
namespace {

namespace net = boost::asio;

struct Fault {
  std::string value;          // the fault in its printed form
  std::vector<void*> frames;  // the throw site's stack
};

// The exception being handled in its printed form.
std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const errors::Error& e) {
    return e == nullptr ? "<nil>" : e->Error();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text == nullptr ? "<nil>" : text;
  } catch (...) {
    return "unknown exception";
  }
}

// Call only inside a catch block: the frames are taken before anything else can throw.
Fault CurrentFault() {
  Fault fault;
  fault.frames = errors::ThrowFrames();
  fault.value = DescribeCurrentException();
  return fault;
}

net::awaitable<void> Recover(router::Context& c) {
  std::optional<Fault> fault;
  try {
    co_await c.Next();
  } catch (const abi::__forced_unwind&) {
    throw;  // thread cancellation must finish unwinding
  } catch (...) {
    fault = CurrentFault();
  }
  if (!fault.has_value()) co_return;

  logger::WithContext(c.Ctx())
      .WithField("stack", stack(fault->frames))
      .Errorf("[panic]: {}", fault->value);
  if (c.Writer().Written()) {
    // Part of the answer went out: it must not look complete to the client.
    c.Writer().Abandon();
    c.Set(response::kResErrorKey, fault->value);
  }
  co_await response::ResError(c, errors::ErrInternalServer);
}

}  // namespace

router::Handler RecoveryMiddleware() { return Recover; }

}  // namespace svc::middleware
