// The shared logger: level threshold, layout, output and clock, and the one path through which
// every entry becomes a line.
#include "service/logger/logger.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include "service/logger/bindings.h"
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
  std::shared_ptr<const clock::Clock> clock;
};

SharedLogger& Shared() {
  static SharedLogger* const logger = new SharedLogger();  // lives until the process exits
  return *logger;
}

// Writes lines to the output, serialised; a failure is reported on stderr.
void WriteOut(std::chrono::system_clock::time_point when, std::string_view lines) {
  SharedLogger& logger = Shared();
  std::string reason;
  bool written = false;
  bool has_output = false;
  {
    std::lock_guard lock(logger.mutex);
    has_output = logger.output != nullptr;
    if (has_output) written = logger.output->WriteAt(when, lines, reason);
  }
  if (!has_output) {
    std::fprintf(stderr, "Failed to write to log, %s\n", "no output");
  } else if (!written) {
    std::fprintf(stderr, "Failed to write to log, %s\n", reason.c_str());
  }
}

// The lines one thread has written and not yet handed to the output.
struct Batch {
  std::mutex mutex;  // the owner appends, the flusher takes: rarely contended
  std::string lines;
  std::chrono::system_clock::time_point first;  // the time of the first line
  std::int64_t minute = 0;                      // and its minute since the epoch

  // Hands the lines to the output; call with `mutex` held.
  void Drain() {
    if (lines.empty()) return;
    WriteOut(first, lines);
    lines.clear();
  }
};

std::int64_t MinuteOf(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::minutes>(t).time_since_epoch().count();
}

// The batches of live threads and the thread that flushes them.
struct Batching {
  std::atomic<bool> on{false};
  std::mutex mutex;  // guards the list and the flusher's state
  std::vector<Batch*> batches;
  std::condition_variable wake;
  std::thread flusher;
  bool stop = false;

  void FlushAll() {
    std::lock_guard lock(mutex);
    for (Batch* batch : batches) {
      std::lock_guard batch_lock(batch->mutex);
      batch->Drain();
    }
  }
};

Batching& Batches() {
  static Batching* const batching = new Batching();  // lives until the process exits
  return *batching;
}

// The calling thread's batch, registered on first use; its lines go out when the thread ends.
class ThreadBatch {
 public:
  ThreadBatch() {
    std::lock_guard lock(Batches().mutex);
    Batches().batches.push_back(&batch_);
  }
  ~ThreadBatch() {
    Batching& batching = Batches();
    std::lock_guard lock(batching.mutex);
    std::erase(batching.batches, &batch_);
    std::lock_guard batch_lock(batch_.mutex);
    batch_.Drain();
  }
  Batch& get() { return batch_; }

 private:
  Batch batch_;
};

Batch& ThisThreadBatch() {
  thread_local ThreadBatch batch;
  return batch.get();
}

thread_local bool batch_this_thread = false;

// Hands one line to the output, through the thread's batch when batching is on.
void Emit(Level level, std::chrono::system_clock::time_point when, std::string_view line) {
  if (!batch_this_thread || !Batches().on.load(std::memory_order_acquire)) {
    WriteOut(when, line);
    return;
  }
  Batch& batch = ThisThreadBatch();
  std::lock_guard lock(batch.mutex);
  const std::int64_t minute = MinuteOf(when);
  if (!batch.lines.empty() && minute != batch.minute) batch.Drain();
  if (level <= kWarning) {  // goes out now, after what this thread wrote before it
    batch.Drain();
    WriteOut(when, line);
    return;
  }
  if (batch.lines.empty()) {
    batch.first = when;
    batch.minute = minute;
  }
  batch.lines.append(line);
  if (batch.lines.size() >= kBatchSize) batch.Drain();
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
  Flush();  // what waits was meant for the output it was written to
  SharedLogger& logger = Shared();
  std::lock_guard lock(logger.mutex);
  logger.output = std::move(output);
}

void SetFormatter(std::string_view format) {
  Shared().layout.store(format == "json" ? Layout::kJSON : Layout::kText,
                        std::memory_order_relaxed);
}

void SetBatching(bool on, std::chrono::milliseconds interval) {
  Batching& batching = Batches();
  std::unique_lock lock(batching.mutex);
  if (on == batching.on.load()) return;
  if (on) {
    batching.stop = false;
    batching.on.store(true, std::memory_order_release);
    batching.flusher = std::thread([&batching, interval] {
      std::unique_lock flusher_lock(batching.mutex);
      while (!batching.wake.wait_for(flusher_lock, interval, [&] { return batching.stop; })) {
        for (Batch* batch : batching.batches) {
          std::lock_guard batch_lock(batch->mutex);
          batch->Drain();
        }
      }
    });
    return;
  }
  batching.on.store(false, std::memory_order_release);
  batching.stop = true;
  std::thread flusher = std::move(batching.flusher);
  lock.unlock();
  batching.wake.notify_all();
  if (flusher.joinable()) flusher.join();
  batching.FlushAll();
}

void Flush() { Batches().FlushAll(); }

void BatchThisThread() { batch_this_thread = true; }

void SetClock(std::shared_ptr<const clock::Clock> clock) {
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

namespace {

using ContextViews = std::array<FieldRef, 5>;

// The fields a context gives a line, as views in name order: "stack" (its text made into
// `stack`), "tag", "trace_id" and "user_id", each when bound and not empty, and "version".
// `tag` stands for the bound tag.
std::span<const FieldRef> ContextFields(const contextx::Context& ctx, std::string_view tag,
                                        std::string& stack, ContextViews& out) {
  std::size_t n = 0;
  if (errors::Error err = FromStackContext(ctx)) {
    stack = err->Detailed();
    out[n++] = {"stack", std::string_view(stack)};
  }
  if (!tag.empty()) out[n++] = {"tag", tag};
  if (const std::string* id = BoundTraceID(ctx); id != nullptr && !id->empty()) {
    out[n++] = {"trace_id", std::string_view(*id)};
  }
  if (const std::string* id = BoundUserID(ctx); id != nullptr && !id->empty()) {
    out[n++] = {"user_id", std::string_view(*id)};
  }
  out[n++] = {"version", std::string_view(VersionText())};
  return {out.data(), n};
}

}  // namespace

Entry WithContext(const contextx::Context& ctx) {
  const std::string tag = FromTagContext(ctx);
  std::string stack;
  ContextViews views;
  Fields fields;
  for (const FieldRef& field : ContextFields(ctx, tag, stack, views)) {
    fields.emplace(field.name, std::string(std::get<std::string_view>(field.value)));
  }
  return Entry(ctx, std::move(fields));
}

void Entry::Log(Level level, std::string message) const { LogWith(level, {}, std::move(message)); }

namespace {

// The time stamp of a line made now: the test clock's when one is set.
std::chrono::system_clock::time_point Now() {
  SharedLogger& logger = Shared();
  if (logger.has_clock.load(std::memory_order_relaxed)) {
    std::lock_guard lock(logger.mutex);
    if (logger.clock) return logger.clock->Wall();
  }
  return std::chrono::system_clock::now();
}

// Makes and hands out one line: `fields` (may be null) and `extra`, the extra winning on a name
// (`in_order`: see Record).
void Write(Level level, const Fields* fields, std::span<const FieldRef> extra,
           std::string_view message, bool in_order = false) {
  SharedLogger& logger = Shared();
  // The line is made outside the lock; only the write is serialised.
  Record record;
  record.time = Now();
  record.level = level;
  record.message = message;
  record.fields = fields;
  record.extra = extra;
  record.in_order = in_order;

  if (logger.layout.load(std::memory_order_relaxed) == Layout::kJSON) {
    // Each thread lays its lines out in the same memory, so a line costs no allocation.
    thread_local LineBuffer line;
    if (errors::Error err = FormatJSON(record, line)) {
      std::fprintf(stderr, "Failed to obtain reader, %s\n", err->Error().c_str());
      return;
    }
    Emit(level, record.time, line.view());
  } else {
    thread_local std::string line;
    if (line.capacity() > LineBuffer::kKeptBytes) {  // after a long line
      line.clear();
      line.shrink_to_fit();
    }
    FormatText(record, line);
    Emit(level, record.time, line);
  }
}

bool IsReservedName(std::string_view name) {
  return name == "level" || name == "msg" || name == "time";
}

}  // namespace

void Entry::LogWith(Level level, std::span<const FieldRef> extra, std::string message) const {
  if (!Enabled(level)) return;
  Write(level, &fields_, extra, message);
}

void Entry::LogAlsoToStderr(Level level, std::string message) const {
  bool written_there = false;
  if (Enabled(level)) {
    Write(level, &fields_, {}, message);
    SharedLogger& logger = Shared();
    std::lock_guard lock(logger.mutex);
    written_there = logger.output == Stderr();
  }
  if (written_there) return;
  Record record;
  record.time = Now();
  record.level = level;
  record.message = message;
  record.fields = &fields_;
  std::string reason;
  if (!Stderr()->Write(FormatText(record), reason)) {
    std::fprintf(stderr, "Failed to write to log, %s\n", reason.c_str());
  }
}

void LogTaggedWith(const contextx::Context& ctx, std::string_view tag, Level level,
                   std::span<const FieldRef> extra, std::string_view message) {
  if (!Enabled(level)) return;
  // The context's fields and the extras, an extra winning on a shared name (of extras, the one
  // given last). Extras given in name order are merged in here, into the list the layouts would
  // make of them; others are left to the layouts' sort.
  std::string stack;
  ContextViews views;
  const std::span<const FieldRef> own = ContextFields(ctx, tag, stack, views);

  const auto by_name = [](const FieldRef& a, const FieldRef& b) {
    return NameLess(a.name, b.name);
  };
  thread_local std::vector<FieldRef> all;
  all.clear();
  if (!std::is_sorted(extra.begin(), extra.end(), by_name)) {
    all.assign(own.begin(), own.end());
    all.insert(all.end(), extra.begin(), extra.end());
    Write(level, nullptr, all, message);
    return;
  }
  // Merged in name order, a field given later replacing one of the same name before it: the
  // list the layouts would make, which they then take as it is unless a name is reserved.
  all.reserve(own.size() + extra.size());
  bool reserved = false;
  const auto add = [&](const FieldRef& field) {
    if (!all.empty() && all.back().name == field.name) {
      all.back() = field;
      return;
    }
    reserved = reserved || IsReservedName(field.name);
    all.push_back(field);
  };
  auto own_at = own.begin();
  for (const FieldRef& field : extra) {
    for (; own_at != own.end() && !NameLess(field.name, own_at->name); ++own_at) add(*own_at);
    add(field);
  }
  for (; own_at != own.end(); ++own_at) add(*own_at);
  Write(level, nullptr, all, message, !reserved);
}

}  // namespace svc::logger
