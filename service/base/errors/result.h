// Result<T>: what an operation that may fail returns, either its value or the project's error
// value (never both, never neither). Test it with ok() (or `if (result)`), then read value() or
// error(). Reading value() of a failed result is a programming error: it throws
// std::bad_optional_access (a handler's fault, contained like any other). Constructors of
// long-lived components return Result<Built<T>>: the product and the clean-up that releases it.
#pragma once

#include <cassert>
#include <functional>
#include <optional>
#include <utility>

#include "service/base/errors/error.h"

namespace svc::errors {

template <class T>
class [[nodiscard]] Result {
 public:
  // A success.
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit, like returning the value
  // A failure; `error` must not be null.
  Result(Error error) : error_(std::move(error)) { assert(error_ != nullptr); }  // NOLINT

  [[nodiscard]] bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  // Null on success.
  [[nodiscard]] const Error& error() const { return error_; }

  [[nodiscard]] T& value() & { return value_.value(); }
  [[nodiscard]] const T& value() const& { return value_.value(); }
  [[nodiscard]] T&& value() && { return std::move(value_).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

// A clean-up: releases what one construction step holds; safe to call once.
using Cleanup = std::function<void()>;

// The product of a constructor and its clean-up.
template <class T>
struct Built {
  T product;
  Cleanup cleanup;
};

}  // namespace svc::errors
