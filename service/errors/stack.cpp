#include <boost/config.hpp>
#include <boost/stacktrace.hpp>
#include <mutex>

#include "service/errors/error.h"

namespace svc::errors {
namespace {

constexpr std::size_t kMaxFrames = 32;

// An error made by New: its message and the raw frames of its caller's stack, turned into names
// and file:line once, on the first Detailed() (safe from several threads at once).
class StackError final : public ErrorValue {
 public:
  StackError(std::string message, boost::stacktrace::stacktrace frames)
      : message_(std::move(message)), frames_(std::move(frames)) {}

  std::string Error() const override { return message_; }

  std::string Detailed() const override {
    std::call_once(resolved_, [this] {
      detailed_ = message_;
      for (const boost::stacktrace::frame& frame : frames_.as_vector()) {
        const std::string name = frame.name();
        const std::string file = frame.source_file();
        detailed_ += '\n';
        detailed_ += name.empty() ? "unknown" : name;
        detailed_ += "\n\t";
        detailed_ += file.empty() ? "unknown" : file;
        detailed_ += ':';
        detailed_ += std::to_string(file.empty() ? 0 : frame.source_line());
      }
    });
    return detailed_;
  }

 private:
  std::string message_;
  boost::stacktrace::stacktrace frames_;
  mutable std::once_flag resolved_;
  mutable std::string detailed_;
};

}  // namespace

// Kept out of line so that skipping one frame skips exactly New itself.
BOOST_NOINLINE Error New(std::string message) {
  return std::make_shared<const StackError>(std::move(message),
                                            boost::stacktrace::stacktrace(1, kMaxFrames));
}

}  // namespace svc::errors
