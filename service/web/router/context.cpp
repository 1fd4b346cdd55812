/*
 * Gives handlers access to the request and drives them through the chain. Reset installs a chain
 * and sets index_ to just before its first handler; Next moves index_ on and runs from there, and
 * RunRest goes on to the following handler when one returned without calling Next. Nested calls
 * share index_, so no handler runs twice, and Abort ends the loops by moving it far past the end.
 */
#include "service/web/router/context.h"

#include "service/web/router/client_ip.h"
#include "service/web/router/string_view.h"
#include "service/web/router/target.h"

namespace svc::router {
namespace {

// Falls back in two steps for a target that does not decode: "/a%zz?q=1" gives "/a%zz", and one
// that cannot be split either is kept whole.
std::string DecodedPath(std::string_view target) {
  std::string path;
  if (PathFromTarget(target, &path)) return path;
  TargetParts parts;
  if (SplitTarget(target, &parts)) return std::string(parts.path);
  return std::string(target);
}

}  // namespace

Context::Context(Request& request, ResponseWriter& writer, std::string peer_ip)
    : Context(request, writer, std::move(peer_ip), DecodedPath(ToStd(request.target()))) {}

Context::Context(Request& request, ResponseWriter& writer, std::string peer_ip, std::string path)
    : request_(request), writer_(&writer), peer_ip_(std::move(peer_ip)), path_(std::move(path)) {}

std::string_view Context::Method() const { return ToStd(request_.method_string()); }

std::string_view Context::RawURL() const { return ToStd(request_.target()); }

std::string_view Context::RawQuery() const {
  TargetParts parts;
  if (!SplitTarget(ToStd(request_.target()), &parts)) return {};
  return parts.query;
}

std::string Context::Query(std::string_view name) const {
  return QueryValue(RawQuery(), name).value_or(std::string());
}

std::string_view Context::GetHeader(std::string_view name) const {
  auto it = request_.find(ToBeast(name));
  if (it == request_.end()) return {};
  return ToStd(it->value());
}

std::string Context::ClientIP() const {
  return router::ClientIP(GetHeader("X-Forwarded-For"), GetHeader("X-Real-IP"), peer_ip_);
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  if (value.empty()) {
    writer_->Header().erase(ToBeast(name));
  } else {
    writer_->Header().set(ToBeast(name), ToBeast(value));
  }
}

net::awaitable<void> Context::Next() {
  ++index_;
  // The last handler's own awaitable is the rest of the chain: no loop, no frame around it.
  if (handlers_ != nullptr && index_ + 1 == static_cast<std::ptrdiff_t>(handlers_->size())) {
    return (*handlers_)[static_cast<std::size_t>(index_)](*this);
  }
  return RunRest();
}

net::awaitable<void> Context::RunRest() {
  while (handlers_ != nullptr && index_ < static_cast<std::ptrdiff_t>(handlers_->size())) {
    co_await (*handlers_)[static_cast<std::size_t>(index_)](*this);
    // Handlers nested through Next have moved index_ too, so once they finish this step goes past
    // the end. After Abort it goes to kAborted + 1, which IsAborted still accepts.
    ++index_;
  }
}

void Context::Abort() { index_ = kAborted; }

bool Context::IsAborted() const { return index_ >= kAborted; }

void Context::AbortWithStatus(int status) {
  writer_->WriteHeader(status);
  Abort();
}

void Context::Set(std::string_view key, std::any value) {
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    keys_.emplace(std::string(key), std::move(value));
  } else {
    it->second = std::move(value);
  }
}

// The pointer stays valid while other keys are added, as map nodes do not move; a Set on the same
// key changes the value behind it.
const std::any* Context::Get(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

void Context::Reset(const HandlersChain* handlers, std::string full_path,
                    std::vector<std::pair<std::string, std::string>> params) {
  // Only the pointer is kept, so the chain must outlive the request's run.
  handlers_ = handlers;
  index_ = -1;
  full_path_ = std::move(full_path);
  params_ = std::move(params);
}

}  // namespace svc::router
