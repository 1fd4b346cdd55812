/*
 * Lists the files matching a pattern, picks those that an age or count limit drops, and unlinks
 * them. The selection touches no file and is given the current time, so its result depends on its
 * arguments alone. RotateWriter lists and selects while it switches files, then may remove the
 * chosen paths on another thread.
 */
#include "service/logger/old_files.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace svc::logger {
namespace {

bool EndsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

errors::Error ListLogFiles(const std::string& glob_pattern, std::vector<LogFile>& out) {
  out.clear();
  glob_t found{};
  // Cleared because glob need not set it: a zero left after a failure leads to the plain "read
  // error" text.
  errno = 0;
  // GLOB_ERR turns an unreadable directory into an error instead of a shorter list. Sorting is
  // left to SelectOldFiles.
  const int status = ::glob(glob_pattern.c_str(), GLOB_ERR | GLOB_NOSORT, nullptr, &found);
  if (status == GLOB_NOMATCH) {
    globfree(&found);
    return nullptr;
  }
  if (status != 0) {
    const int error = errno;
    globfree(&found);
    std::string reason = status == GLOB_NOSPACE ? "out of memory"
                         : error != 0           ? std::strerror(error)
                                                : "read error";
    return errors::Plain("cannot list " + glob_pattern + ": " + reason);
  }
  for (std::size_t i = 0; i < found.gl_pathc; ++i) {
    std::string path = found.gl_pathv[i];
    if (EndsWith(path, "_lock") || EndsWith(path, "_symlink")) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;  // gone meanwhile
    LogFile file;
    file.path = std::move(path);
    file.is_link = S_ISLNK(info.st_mode);
    file.modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    out.push_back(std::move(file));
  }
  globfree(&found);
  return nullptr;
}

std::vector<std::string> SelectOldFiles(std::vector<LogFile> files,
                                        std::chrono::system_clock::time_point now,
                                        std::chrono::seconds max_age, std::uint32_t count) {
  std::vector<std::string> old;
  if (max_age > std::chrono::seconds::zero()) {
    const auto cutoff = now - max_age;
    for (const LogFile& file : files) {
      // A file modified exactly at the cutoff stays.
      if (file.modified < cutoff) old.push_back(file.path);
    }
  }
  if (count > 0) {
    // Comes after the age check, so links can go by age but neither count towards the limit nor
    // fall to it.
    std::erase_if(files, [](const LogFile& file) { return file.is_link; });
    std::sort(files.begin(), files.end(),
              [](const LogFile& a, const LogFile& b) { return a.path < b.path; });
    // Keeps the unsigned subtraction from wrapping. Five files with a count of 3 lose the first
    // two by name; two files lose none.
    if (files.size() > count) {
      for (std::size_t i = 0; i < files.size() - count; ++i) old.push_back(files[i].path);
    }
  }
  return old;
}

void RemoveFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) ::unlink(path.c_str());
}

}  // namespace svc::logger
