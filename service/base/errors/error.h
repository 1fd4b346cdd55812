// The error value that crosses module boundaries: a shared, immutable object with a text and a
// detailed form. A null Error means success. Errors are compared by kind with As<T>().
#pragma once

#include <memory>
#include <string>

namespace svc::errors {

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error's text (what "{}" prints, format.h).
  [[nodiscard]] virtual std::string Error() const = 0;
  // The detailed form (what "{:+}" prints): the text, plus a recorded stack where one exists.
  [[nodiscard]] virtual std::string Detailed() const { return Error(); }
};

using Error = std::shared_ptr<const ErrorValue>;

// A plain error with the given text and no stack.
[[nodiscard]] Error Plain(std::string text);

// An error whose text is `message` and whose detailed form also lists the call stack of the caller
// of New: the message, then for each of up to 32 frames (the caller first) a line feed, the
// function's full name, a line feed, a tab and file:line. Capturing is cheap; names and files
// are resolved on the first call of Detailed(). Build with -g for names and lines.
[[nodiscard]] Error New(std::string message);

// The error itself as a T when its dynamic kind is exactly T (no unwrapping); null otherwise.
template <class T>
[[nodiscard]] std::shared_ptr<const T> As(const Error& error) {
  return std::dynamic_pointer_cast<const T>(error);
}

}  // namespace svc::errors
