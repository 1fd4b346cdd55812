// Finding and removing the rotated log files that the age or count limit no longer keeps.
// Plain functions over the file system, safe on any thread; removal failures are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "service/base/errors/error.h"

namespace svc::logger {

struct LogFile {
  std::string path;
  bool is_link = false;                            // a symbolic link itself
  std::chrono::system_clock::time_point modified;  // of the entry itself, not a link's target
};

// Every entry matching the glob(3) pattern, except names ending in "_lock" or "_symlink" (the
// writer's own temporary files). No match is an empty list; a directory that cannot be read is an
// error.
[[nodiscard]] errors::Error ListLogFiles(const std::string& glob, std::vector<LogFile>& out);

// The paths the limits no longer keep: with max_age above 0 every file modified before
// now - max_age; with count above 0 all but the last `count` files in ascending name order,
// symbolic links left out.
[[nodiscard]] std::vector<std::string> SelectOldFiles(std::vector<LogFile> files,
                                                      std::chrono::system_clock::time_point now,
                                                      std::chrono::seconds max_age,
                                                      std::uint32_t count);

// Removes each path; failures are ignored.
void RemoveFiles(const std::vector<std::string>& paths);

}  // namespace svc::logger
