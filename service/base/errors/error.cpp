/*
 * Makes stackless errors: Plain wraps a text in an immutable shared object that keeps the
 * inherited detailed form, the text itself.
 */
#include "service/base/errors/error.h"

namespace svc::errors {
namespace {

class PlainError final : public ErrorValue {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Error Plain(std::string text) { return std::make_shared<const PlainError>(std::move(text)); }

}  // namespace svc::errors
