#include "service/logger/rotate_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "service/logger/local_time.h"
#include "service/logger/old_files.h"

namespace svc::logger {
namespace {

constexpr std::chrono::seconds kDefaultMaxAge = std::chrono::hours(24 * 7);

std::string ErrorText(int error) { return std::strerror(error); }

// Everything before the last "/", or empty when there is none ("/" for a file at the root).
std::string DirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates `dir` and its missing parents with mode 0755. False with errno set on failure.
bool MakeDirectories(const std::string& dir) {
  if (dir.empty() || IsDirectory(dir)) return true;
  const std::string parent = DirName(dir);
  if (!parent.empty() && parent != dir && !MakeDirectories(parent)) return false;
  if (::mkdir(dir.c_str(), 0755) == 0) return true;
  if (errno == EEXIST && IsDirectory(dir)) return true;
  if (errno == EEXIST) errno = ENOTDIR;
  return false;
}

std::int64_t FileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// What the link at `link` should hold to reach `path`: the bare file name when both sit in the
// same directory, otherwise an absolute path.
std::string LinkTarget(const std::string& path, const std::string& link) {
  if (DirName(path) == DirName(link)) return BaseNameOf(path);
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// Takes the lock of `fd`, the open file at `path`, without waiting. False with errno 0 when
// another holder has it, or had it and removed the file since it was opened here (that holder's
// clean-up has just done the work); false with errno set when the lock cannot be taken.
bool HoldLock(const std::string& path, int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) errno = 0;
    return false;
  }
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0) return false;
  if (::stat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
      named.st_dev != held.st_dev) {
    errno = 0;
    return false;
  }
  return true;
}

// Removes the lock's file, then lets the lock go (in that order: whoever opens the path next
// gets a new file, whoever opened it before finds it gone).
void ReleaseLock(const std::string& path, int fd) {
  ::unlink(path.c_str());
  ::close(fd);
}

}  // namespace

errors::Error RotateWriter::New(RotateOptions options, std::shared_ptr<RotateWriter>& out) {
  if (options.max_age > std::chrono::seconds::zero() && options.rotation_count > 0) {
    return errors::Plain("options MaxAge and RotationCount cannot be both set");
  }
  TimePattern pattern;
  if (errors::Error err = TimePattern::Compile(options.pattern, pattern)) return err;
  if (options.max_age == std::chrono::seconds::zero() && options.rotation_count == 0) {
    options.max_age = kDefaultMaxAge;
  }
  out.reset(new RotateWriter(std::move(options), std::move(pattern)));
  return nullptr;
}

RotateWriter::RotateWriter(RotateOptions options, TimePattern pattern)
    : options_(std::move(options)), pattern_(std::move(pattern)), glob_([this] {
        std::string glob = pattern_.Glob();
        if (glob.empty() || glob.back() != '*') glob += '*';  // generations: <name>.<n>
        return glob;
      }()) {}

RotateWriter::~RotateWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotateWriter::current_file() const {
  std::lock_guard lock(mutex_);
  return file_name_;
}

bool RotateWriter::Write(std::string_view line, std::string& reason) {
  return WriteAt(options_.clock ? options_.clock() : std::chrono::system_clock::now(), line,
                 reason);
}

bool RotateWriter::WriteAt(std::chrono::system_clock::time_point now, std::string_view line,
                           std::string& reason) {
  std::lock_guard lock(mutex_);
  if (!SelectFile(now, reason)) return false;
  while (!line.empty()) {
    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      reason = "failed to write to file " + file_name_ + ": " + ErrorText(errno);
      return false;
    }
    size_ += written;
    line.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

const std::string& RotateWriter::BaseName(std::chrono::system_clock::time_point now) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  const std::tm local = logger::LocalTime(seconds);
  // Round in local wall-clock time, so a period that divides a day starts at local midnight.
  long long wall = static_cast<long long>(seconds) + local.tm_gmtoff;
  const long long period = options_.rotation_time.count();
  if (period > 0) {
    long long offset = wall % period;
    if (offset < 0) offset += period;
    wall -= offset;
  }
  // The name depends only on the period start and the zone's state; most writes reuse it.
  const NameKey key{wall, local.tm_gmtoff, local.tm_isdst, local.tm_zone};
  if (name_cached_ && key == name_key_) return cached_name_;
  const std::time_t wall_time = static_cast<std::time_t>(wall);
  std::tm start{};
  gmtime_r(&wall_time, &start);  // the wall-clock fields of the period start
  start.tm_isdst = local.tm_isdst;
  start.tm_gmtoff = local.tm_gmtoff;
  start.tm_zone = local.tm_zone;
  cached_name_ = pattern_.Format(start);
  name_key_ = key;
  name_cached_ = true;
  return cached_name_;
}

bool RotateWriter::SelectFile(std::chrono::system_clock::time_point now, std::string& reason) {
  const std::string& base = BaseName(now);
  const bool same_period = fd_ >= 0 && base == base_name_;
  const bool full = options_.rotation_size > 0 && size_ >= options_.rotation_size;
  if (same_period && !full) return true;

  int generation = 0;
  std::string path = base;
  if (same_period) {
    generation = generation_;
    path = NextFreeGeneration(base, generation);
  } else if (options_.rotation_size > 0 && FileSize(base) >= options_.rotation_size) {
    path = NextFreeGeneration(base, generation);  // the plain name is already full
  }
  if (!Open(path, reason)) return false;
  base_name_ = base;
  file_name_ = path;
  generation_ = generation;
  Rotated(path, now);
  return true;
}

std::string RotateWriter::NextFreeGeneration(const std::string& base, int& generation) const {
  std::string path;
  do {
    path = base + "." + std::to_string(++generation);
  } while (Exists(path));
  return path;
}

bool RotateWriter::Open(const std::string& path, std::string& reason) {
  const std::string dir = DirName(path);
  if (!MakeDirectories(dir)) {
    reason = "failed to create directory " + dir + ": " + ErrorText(errno);
    return false;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    reason = "failed to open file " + path + ": " + ErrorText(errno);
    return false;
  }
  struct stat info {};
  const std::int64_t size = ::fstat(fd, &info) == 0 ? info.st_size : 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = size;
  return true;
}

void RotateWriter::Rotated(const std::string& path, std::chrono::system_clock::time_point now) {
  const auto fail = [](const std::string& why) {
    std::fprintf(stderr, "failed to rotate: %s\n", why.c_str());
  };
  const std::string& link = options_.link_name;
  if (!link.empty()) {
    struct stat info {};
    if (!MakeDirectories(DirName(link))) {
      return fail("failed to create directory " + DirName(link) + ": " + ErrorText(errno));
    }
    // Never replace a real file someone keeps at the link's path.
    if (::lstat(link.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
      return fail("failed to create symbolic link " + link +
                  ": the path exists and is not a "
                  "symbolic link");
    }
    // Make the new link beside the old one, then rename it over: the link is never missing.
    const std::string temporary = link + "_symlink";
    ::unlink(temporary.c_str());
    if (::symlink(LinkTarget(path, link).c_str(), temporary.c_str()) != 0) {
      return fail("failed to create symbolic link " + temporary + ": " + ErrorText(errno));
    }
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      return fail("failed to rename symbolic link " + temporary + " to " + link + ": " +
                  ErrorText(error));
    }
  }

  // The lock keeps two clean-ups of the same switch (another process, say) from overlapping. It is
  // an advisory lock on an open descriptor, so it ends with its holder however that ends: the
  // file of a holder that died (killed, or ended before its clean-up did) is simply locked again.
  const std::string lock = path + "_lock";
  const int lock_fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) return fail("failed to create lock file " + lock + ": " + ErrorText(errno));
  if (!HoldLock(lock, lock_fd)) {
    const int error = errno;
    ::close(lock_fd);
    if (error == 0) return;  // another clean-up of this switch runs, or has just run
    return fail("failed to lock file " + lock + ": " + ErrorText(error));
  }

  std::vector<LogFile> files;
  if (errors::Error err = ListLogFiles(glob_, files)) {
    ReleaseLock(lock, lock_fd);
    return fail("failed to list old files: " + err->Error());
  }
  std::vector<std::string> old =
      SelectOldFiles(std::move(files), now, options_.max_age, options_.rotation_count);
  // Never remove the file just opened: by name order "x.10" sorts before "x.2", and removing the
  // file being written would silently lose every later line.
  std::erase(old, path);
  auto cleanup = [old = std::move(old), lock, lock_fd] {
    RemoveFiles(old);
    ReleaseLock(lock, lock_fd);
  };
  if (options_.run_in_background) {
    options_.run_in_background(std::move(cleanup));
  } else {
    std::thread(std::move(cleanup)).detach();
  }
}

}  // namespace svc::logger
