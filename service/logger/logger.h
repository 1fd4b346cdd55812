// The one door through which the service writes log lines: a process-wide structured logger
// (levels 0-6, named fields, a text or a JSON layout, one lock so lines never interleave) plus the
// context bindings (trace id, user id, tag, error stack) that WithContext turns into fields.
// Logging never fails towards the caller: a layout or write failure is reported on stderr.
// The *f operations format with fmt, checked when compiled ("{}", "{:+}" for an error's
// detailed form; a printf conversion does not compile), see format.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/base/clock/clock.h"
#include "service/base/contextx/context.h"
#include "service/base/errors/error.h"
#include "service/base/format/format.h"

namespace svc::logger {

enum Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6
};

// Header-like value: names in ascending order, each with its list of values.
using ValueLists = std::map<std::string, std::vector<std::string>>;
// A field value: text, a whole number, a map of value lists, or an error (written as its text).
using FieldValue = std::variant<std::string, std::int64_t, ValueLists, errors::Error>;
using Fields = std::map<std::string, FieldValue>;

// Field names in ascending byte order, as the layouts sort them. Names mostly differ in their
// first byte, which is looked at before the rest.
[[nodiscard]] inline bool NameLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  }
  return a < b;
}

// Header-like value as (name, value) pairs held elsewhere, in ascending name order (NameLess), the
// values of one name in their order: written exactly as the ValueLists they group into, without
// one being built (the access log's header fields).
struct NameValue {
  std::string_view name;
  std::string_view value;
};
using NameValues = std::span<const NameValue>;

// A field whose name and value refer to data held elsewhere, for one call of Entry::LogWith:
// lines made in bulk (the access log) are written without copying what they show.
using FieldView = std::variant<std::string_view, std::int64_t, const ValueLists*,
                               const errors::Error*, NameValues>;
struct FieldRef {
  std::string_view name;
  FieldView value;
};

// Where the shared logger writes. Write returns false and sets `reason` when the bytes are refused.
// WriteAt writes lines stamped `when` (all of them within one minute; an output that sorts lines
// into files by time, such as the rotated file writer, uses it instead of the present time).
class Output {
 public:
  virtual ~Output() = default;
  virtual bool Write(std::string_view line, std::string& reason) = 0;
  virtual bool WriteAt(std::chrono::system_clock::time_point when, std::string_view lines,
                       std::string& reason) {
    (void)when;
    return Write(lines, reason);
  }
};

// True when an entry of `level` passes the configured threshold (level <= configured level).
[[nodiscard]] bool Enabled(Level level);

// An entry under construction: fields, and the context it came from (never written out).
// Entries are values: adding fields gives a new entry.
class Entry {
 public:
  Entry() = default;
  Entry(contextx::Context ctx, Fields fields) : ctx_(std::move(ctx)), fields_(std::move(fields)) {}

  [[nodiscard]] Entry WithField(const std::string& name, FieldValue value) const;
  [[nodiscard]] Entry WithFields(const Fields& fields) const;
  // The same, taking the fields' values over instead of copying them.
  [[nodiscard]] Entry WithFields(Fields&& fields) const;
  [[nodiscard]] const Fields& fields() const { return fields_; }
  [[nodiscard]] const contextx::Context& context() const { return ctx_; }

  // Writes the entry at `level` with `message` taken literally (no format expansion).
  void Log(Level level, std::string message) const;
  // The same with `extra` fields besides the entry's own (an extra field wins over an own field
  // of the same name; among extras, the last one given). They need to live only for the call.
  void LogWith(Level level, std::span<const FieldRef> extra, std::string message) const;

  template <class... Args>
  void Infof(format::FormatString<std::type_identity_t<const Args&>...> format,
             const Args&... args) const {
    if (Enabled(kInfo)) Log(kInfo, fmt::format(format.get(), args...));
  }
  template <class... Args>
  void Warnf(format::FormatString<std::type_identity_t<const Args&>...> format,
             const Args&... args) const {
    if (Enabled(kWarning)) Log(kWarning, fmt::format(format.get(), args...));
  }
  template <class... Args>
  void Errorf(format::FormatString<std::type_identity_t<const Args&>...> format,
              const Args&... args) const {
    if (Enabled(kError)) Log(kError, fmt::format(format.get(), args...));
  }
  template <class... Args>
  void Debugf(format::FormatString<std::type_identity_t<const Args&>...> format,
              const Args&... args) const {
    if (Enabled(kDebug)) Log(kDebug, fmt::format(format.get(), args...));
  }
  // Logs as Log does, and makes sure that the line reaches standard error too: when the output is
  // elsewhere, or the level threshold drops the entry, it is also written there, in the text
  // layout. For start-up failures, which a supervisor's journal must show whatever the log
  // settings say.
  void LogAlsoToStderr(Level level, std::string message) const;
  // The plain print operation: the text at info level, literally.
  void Print(std::string message) const { Log(kInfo, std::move(message)); }
  void Info(std::string message) const { Log(kInfo, std::move(message)); }
  void Warn(std::string message) const { Log(kWarning, std::move(message)); }
  void Error(std::string message) const { Log(kError, std::move(message)); }

 private:
  contextx::Context ctx_;
  Fields fields_;
};

// Settings of the shared logger (defaults: level info, text layout, standard error).
void SetVersion(std::string version);
void SetLevel(int level);  // stored unchanged, atomically
void SetOutput(std::shared_ptr<Output> output);
void SetFormatter(std::string_view format);  // exactly "json" selects JSON, anything else text

// Batching (off by default), for the threads that write many lines (the HTTP server's event
// loops, which ask for it with BatchThisThread): their lines at info level and below wait in a
// buffer of the thread and go out in batches: every kBatchInterval, when a buffer holds
// kBatchSize bytes, when a line of a later minute arrives (a batch never spans two minutes, so
// rotated files get exactly their period's lines), and before a line at warning level or above,
// which goes out at once. Lines are never torn and keep their order within a thread; other
// threads write at once. Turning batching off writes out everything waiting first.
inline constexpr std::chrono::milliseconds kBatchInterval{50};
inline constexpr std::size_t kBatchSize = 64 * 1024;
// (`interval` is a seam for tests.)
void SetBatching(bool on, std::chrono::milliseconds interval = kBatchInterval);
// Writes out every line waiting in a batch (before the process ends, say).
void Flush();
// Lets the calling thread's lines wait in batches while batching is on.
void BatchThisThread();
std::shared_ptr<Output> Stdout();
std::shared_ptr<Output> Stderr();

// Test seams. SetClock replaces the clock whose wall time stamps entries (null restores the
// system clock). StringOutput keeps every line written to it; it never refuses bytes.
void SetClock(std::shared_ptr<const clock::Clock> clock);

class StringOutput final : public Output {
 public:
  bool Write(std::string_view line, std::string& reason) override;
  [[nodiscard]] std::string contents() const;

 private:
  mutable std::mutex mutex_;
  std::string contents_;
};

// Context bindings.
[[nodiscard]] contextx::Context NewTraceIDContext(const contextx::Context& ctx, std::string id);
[[nodiscard]] std::string FromTraceIDContext(const contextx::Context& ctx);
[[nodiscard]] contextx::Context NewUserIDContext(const contextx::Context& ctx, std::string id);
[[nodiscard]] std::string FromUserIDContext(const contextx::Context& ctx);
[[nodiscard]] contextx::Context NewTagContext(const contextx::Context& ctx, std::string tag);
[[nodiscard]] std::string FromTagContext(const contextx::Context& ctx);
[[nodiscard]] contextx::Context NewStackContext(const contextx::Context& ctx, errors::Error err);
[[nodiscard]] errors::Error FromStackContext(const contextx::Context& ctx);

// An entry carrying "version" and whatever trace_id, user_id, tag and stack ctx holds.
[[nodiscard]] Entry WithContext(const contextx::Context& ctx = {});

// Writes what WithContext(NewTagContext(ctx, tag)).LogWith(level, extra, message) writes,
// without deriving a context or copying what it binds: for the lines made per request. Extras
// given in ascending name order (NameLess) reach the layout without a sort.
void LogTaggedWith(const contextx::Context& ctx, std::string_view tag, Level level,
                   std::span<const FieldRef> extra, std::string_view message);

// Package-level logging without context fields.
template <class... Args>
void Debugf(format::FormatString<std::type_identity_t<const Args&>...> format,
            const Args&... args) {
  Entry().Debugf(format, args...);
}
template <class... Args>
void Infof(format::FormatString<std::type_identity_t<const Args&>...> format, const Args&... args) {
  Entry().Infof(format, args...);
}
template <class... Args>
void Warnf(format::FormatString<std::type_identity_t<const Args&>...> format, const Args&... args) {
  Entry().Warnf(format, args...);
}
template <class... Args>
void Errorf(format::FormatString<std::type_identity_t<const Args&>...> format,
            const Args&... args) {
  Entry().Errorf(format, args...);
}

}  // namespace svc::logger
