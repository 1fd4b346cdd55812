#include <execinfo.h>

#include <mutex>
#include <vector>

#include "service/base/errors/error.h"
#include "service/base/errors/symbolize.h"

namespace svc::errors {
namespace {

constexpr int kMaxFrames = 32;

// An error made by New: its message and the return addresses of its caller's stack, turned into
// names and file:line once, on the first Detailed() (safe from several threads at once).
class StackError final : public ErrorValue {
 public:
  StackError(std::string message, std::vector<void*> frames)
      : message_(std::move(message)), frames_(std::move(frames)) {}

  std::string Error() const override { return message_; }

  std::string Detailed() const override {
    std::call_once(resolved_, [this] {
      detailed_ = message_;
      for (void* frame : frames_) {
        // The call instruction lies just before the return address.
        const CodeLocation at = Symbolize(static_cast<const char*>(frame) - 1);
        detailed_ += '\n';
        detailed_ += at.function.empty() ? "unknown" : at.function;
        detailed_ += "\n\t";
        detailed_ += at.file.empty() ? "unknown" : at.file;
        detailed_ += ':';
        detailed_ += std::to_string(at.line);
      }
    });
    return detailed_;
  }

 private:
  std::string message_;
  std::vector<void*> frames_;
  mutable std::once_flag resolved_;
  mutable std::string detailed_;
};

}  // namespace

// Kept out of line so that skipping one frame skips exactly New itself.
__attribute__((noinline)) Error New(std::string message) {
  void* frames[kMaxFrames + 1];
  const int count = backtrace(frames, kMaxFrames + 1);
  std::vector<void*> callers(count > 1 ? frames + 1 : frames, frames + count);
  return std::make_shared<const StackError>(std::move(message), std::move(callers));
}

}  // namespace svc::errors
