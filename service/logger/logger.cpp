// The shared logger: level threshold, layout, output and clock, and the one path through which
// every entry becomes a line.
#include "service/logger/logger.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "service/logger/layout.h"

namespace svc::logger {
namespace {

// Writes to a C stream and flushes it, so lines reach the stream in one piece and in order
// with anything else the process prints there.
class StreamOutput final : public Output {
 public:
  explicit StreamOutput(std::FILE* stream) : stream_(stream) {}
  bool Write(std::string_view line, std::string& reason) override {
    errno = 0;
    const std::size_t written = std::fwrite(line.data(), 1, line.size(), stream_);
    if (std::fflush(stream_) != 0 || written != line.size()) {
      reason = errno != 0 ? std::strerror(errno) : "short write";
      std::clearerr(stream_);
      return false;
    }
    return true;
  }

 private:
  std::FILE* stream_;
};

enum class Layout { kText, kJSON };

struct SharedLogger {
  std::atomic<int> level{kInfo};
  std::atomic<Layout> layout{Layout::kText};
  std::atomic<bool> has_clock{false};  // a test clock is set: read `clock` under the mutex
  std::mutex mutex;                    // guards everything below and serialises writing
  std::shared_ptr<Output> output = Stderr();
  Clock clock;
};

SharedLogger& Shared() {
  static SharedLogger* const logger = new SharedLogger();  // lives until the process exits
  return *logger;
}

// Written once at start-up, before anything logs in the background; only read afterwards.
std::string& VersionText() {
  static std::string* const version = new std::string();
  return *version;
}

}  // namespace

bool Enabled(Level level) {
  return static_cast<int>(level) <= Shared().level.load(std::memory_order_relaxed);
}

void SetVersion(std::string version) { VersionText() = std::move(version); }

void SetLevel(int level) { Shared().level.store(level, std::memory_order_relaxed); }

void SetOutput(std::shared_ptr<Output> output) {
  SharedLogger& logger = Shared();
  std::lock_guard lock(logger.mutex);
  logger.output = std::move(output);
}

void SetFormatter(std::string_view format) {
  Shared().layout.store(format == "json" ? Layout::kJSON : Layout::kText,
                        std::memory_order_relaxed);
}

void SetClock(Clock clock) {
  SharedLogger& logger = Shared();
  std::lock_guard lock(logger.mutex);
  logger.has_clock.store(clock != nullptr, std::memory_order_relaxed);
  logger.clock = std::move(clock);
}

std::shared_ptr<Output> Stdout() {
  static const std::shared_ptr<Output> output = std::make_shared<StreamOutput>(stdout);
  return output;
}

std::shared_ptr<Output> Stderr() {
  static const std::shared_ptr<Output> output = std::make_shared<StreamOutput>(stderr);
  return output;
}

bool StringOutput::Write(std::string_view line, std::string& /*reason*/) {
  std::lock_guard lock(mutex_);
  contents_.append(line);
  return true;
}

std::string StringOutput::contents() const {
  std::lock_guard lock(mutex_);
  return contents_;
}

Entry Entry::WithField(const std::string& name, FieldValue value) const {
  Entry entry = *this;
  entry.fields_.insert_or_assign(name, std::move(value));
  return entry;
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry entry = *this;
  for (const auto& [name, value] : fields) entry.fields_.insert_or_assign(name, value);
  return entry;
}

Entry Entry::WithFields(Fields&& fields) const {
  // The given fields win; only this entry's own (usually few) fields are copied.
  Fields merged = std::move(fields);
  merged.insert(fields_.begin(), fields_.end());  // keeps a value already present
  return Entry(ctx_, std::move(merged));
}

Entry WithContext(const contextx::Context& ctx) {
  Fields fields{{"version", VersionText()}};
  if (std::string id = FromTraceIDContext(ctx); !id.empty()) fields.emplace("trace_id", id);
  if (std::string id = FromUserIDContext(ctx); !id.empty()) fields.emplace("user_id", id);
  if (std::string tag = FromTagContext(ctx); !tag.empty()) fields.emplace("tag", tag);
  if (errors::Error err = FromStackContext(ctx)) fields.emplace("stack", err->Detailed());
  return Entry(ctx, std::move(fields));
}

void Entry::Log(Level level, std::string message) const {
  if (!Enabled(level)) return;
  SharedLogger& logger = Shared();
  // The line is made outside the lock; only the write is serialised.
  Record record;
  if (logger.has_clock.load(std::memory_order_relaxed)) {
    std::lock_guard lock(logger.mutex);
    record.time = logger.clock ? logger.clock() : std::chrono::system_clock::now();
  } else {
    record.time = std::chrono::system_clock::now();
  }
  record.level = level;
  record.message = message;
  record.fields = &fields_;

  std::string line;
  if (logger.layout.load(std::memory_order_relaxed) == Layout::kJSON) {
    if (errors::Error err = FormatJSON(record, line)) {
      std::fprintf(stderr, "Failed to obtain reader, %s\n", err->Error().c_str());
      return;
    }
  } else {
    line = FormatText(record);
  }
  std::string reason;
  bool written = false;
  bool has_output = false;
  {
    std::lock_guard lock(logger.mutex);
    has_output = logger.output != nullptr;
    if (has_output) written = logger.output->Write(line, reason);
  }
  if (!has_output) {
    std::fprintf(stderr, "Failed to write to log, %s\n", "no output");
  } else if (!written) {
    std::fprintf(stderr, "Failed to write to log, %s\n", reason.c_str());
  }
}

}  // namespace svc::logger
