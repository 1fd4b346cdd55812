// A log Output that appends to a file named after the start of the current rotation period,
// switches files at period boundaries or at a size limit, keeps a symbolic link at the current
// file and removes old files in the background. Thread-safe: writes and switches are serialised.
// A file that cannot be created makes that write fail (the logger reports it) and the next write
// tries again; link, lock and listing failures at a switch go to standard error ("failed to
// rotate: ...") and only skip that switch's clean-up. The clean-up of a switch holds an advisory
// lock on "<file>_lock" (another process writing the same files skips its own clean-up of that
// switch quietly); the lock ends with its process, so a process that died mid-clean-up leaves
// nothing that stops a later one.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/base/errors/error.h"
#include "service/logger/logger.h"
#include "service/logger/time_pattern.h"

namespace svc::logger {

struct RotateOptions {
  std::string pattern;                    // file name with strftime conversions
  std::string link_name;                  // symbolic link to the current file; empty = none
  std::chrono::seconds rotation_time{0};  // period length; 0 or less = no rounding
  std::int64_t rotation_size = 0;         // bytes after which a new file starts; 0 = no limit
  std::uint32_t rotation_count = 0;       // files kept; 0 = no count limit
  std::chrono::seconds max_age{0};        // older files removed; 0 = no age limit
  // Seams: the clock (null = system clock) and how clean-up runs (null = a detached thread).
  std::function<std::chrono::system_clock::time_point()> clock;
  std::function<void(std::function<void()>)> run_in_background;
};

class RotateWriter final : public logger::Output {
 public:
  // Checks the options; opens nothing. Fails with "options MaxAge and RotationCount cannot be
  // both set" or "invalid strftime pattern: ...". When both limits are 0 the age limit is 7 days.
  [[nodiscard]] static errors::Error New(RotateOptions options, std::shared_ptr<RotateWriter>& out);
  ~RotateWriter() override;
  RotateWriter(const RotateWriter&) = delete;
  RotateWriter& operator=(const RotateWriter&) = delete;

  // Appends `line` to the file of the current period, switching files first when needed.
  bool Write(std::string_view line, std::string& reason) override;
  // The same for lines stamped `when`: they go to the file of `when`'s period.
  bool WriteAt(std::chrono::system_clock::time_point when, std::string_view line,
               std::string& reason) override;

  // The path of the file written last; empty before the first successful open.
  [[nodiscard]] std::string current_file() const;

 private:
  RotateWriter(RotateOptions options, TimePattern pattern);

  // The pattern expanded for the start of the period that holds `now`, in local wall-clock time.
  // Needs mutex_; the result stays valid until the next call.
  [[nodiscard]] const std::string& BaseName(std::chrono::system_clock::time_point now);
  // Makes fd_ the file `now` should be written to. False with `reason` when it cannot be opened.
  bool SelectFile(std::chrono::system_clock::time_point now, std::string& reason);
  // The first "<base>.<n>" with n above `generation` that does not exist yet.
  [[nodiscard]] std::string NextFreeGeneration(const std::string& base, int& generation) const;
  bool Open(const std::string& path, std::string& reason);
  // After a switch: points the link at `path` and starts the clean-up.
  void Rotated(const std::string& path, std::chrono::system_clock::time_point now);

  const RotateOptions options_;
  const TimePattern pattern_;
  const std::string glob_;

  mutable std::mutex mutex_;
  int fd_ = -1;
  std::string base_name_;  // pattern expansion of the open file's period
  std::string file_name_;  // the open file: base_name_ or base_name_.<generation_>
  int generation_ = 0;
  std::int64_t size_ = 0;  // bytes in the open file

  // The last expansion of the pattern and what it was made from (period start in wall-clock
  // seconds and the zone's state at that time).
  struct NameKey {
    long long wall;
    long offset;
    int is_dst;
    const char* zone;
    bool operator==(const NameKey&) const = default;
  };
  bool name_cached_ = false;
  NameKey name_key_{};
  std::string cached_name_;
};

}  // namespace svc::logger
