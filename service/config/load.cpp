/*
 * Turns a list of configuration paths into a parsed tree. The paths are folded into a search plan,
 * the plan's directories are probed for the first existing file, and that file is read whole,
 * parsed by the plan's type and then overridden from the environment. Each step returns its
 * failure as an error value, which LoadTree wraps with a kind; FailureText later reads that kind
 * back to choose the message.
 */
#include "service/config/load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "service/base/format/format.h"
#include "service/config/parse.h"

namespace svc::config {
namespace {

// Larger files are refused rather than read (a config file is a few kilobytes; this also stops
// a device such as /dev/zero from being read forever).
constexpr std::size_t kMaxFileSize = 64u << 20;

// The operating system's error text (strerror) with a lower-case first letter: "permission
// denied".
std::string OsErrorText(int error_number) {
  std::string text = std::strerror(error_number);
  // In ASCII a lower-case letter is 32 above its capital: 'P' (80) becomes 'p' (112).
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

bool IsExistingFile(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a file counts. A stat that fails for whatever reason
  // makes the candidate count as absent, and the search goes on.
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

errors::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Plain("open " + path + ": " + OsErrorText(errno));
  std::string text;
  errors::Error error;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read before any data arrived is no failure; the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is built before the close below, which could overwrite errno.
      error = errors::Plain("read " + path + ": " + OsErrorText(errno));
      break;
    }
    if (n == 0) break;
    // Tested before appending, so the text never outgrows the limit; a file of exactly 64 MiB
    // still passes.
    if (text.size() + static_cast<std::size_t>(n) > kMaxFileSize) {
      error = errors::Plain("read " + path + ": file larger than " +
                            std::to_string(kMaxFileSize >> 20) + " MiB");
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (error != nullptr) return error;
  return text;
}

}  // namespace

errors::Error LoadFailure(FailureKind kind, errors::Error cause) {
  return std::make_shared<const LoadError>(kind, std::move(cause));
}

std::string_view FailureMessage(FailureKind kind) {
  return kind == FailureKind::kDecode ? "unable to decode into struct: "
                                      : "Fatal error config file: ";
}

// Parts are views into `path`, pushed and popped like a stack: "/a//b/./c/.." pushes a, b and c,
// then pops c and gives "/a/b". A ".." is counted only while the stack is empty, so all counted
// ones belong in front of the remaining parts: "a/../.." gives "..".
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t leading_parents = 0;  // ".." that climb above a relative start
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    // The last part has no slash after it; npos + 1 would wrap to 0 and yield the same part
    // forever.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (!rooted) {
        ++leading_parents;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < leading_parents; ++i) out += i == 0 ? ".." : "/..";
  for (const std::string_view part : parts) {
    // No second slash after the "/" of a rooted path.
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out.empty() ? "." : out;
}

// Later paths override name and type while directories add up: "/etc/app/a.yaml" then "b.json"
// searches /etc/app for name "b" with type "json".
errors::Error PlanSearch(const std::vector<std::string>& paths, std::string_view working_directory,
                         SearchPlan& plan) {
  for (const std::string& path : paths) {
    const std::size_t slash = path.rfind('/');
    // Keeping the slash tells "/a.yaml" (directory "/") from "a.yaml" (no directory).
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = file.rfind('.');
    if (dot == std::string::npos) {
      return errors::Plain(
          format::Format("Config Path {} Has No Type: expected NAME.TYPE such as config.yaml",
                         format::Quote(path)));
    }
    // ".yaml" sets only the type and "app." only the name; the other keeps its earlier value.
    if (dot > 0) plan.name = file.substr(0, dot);
    if (dot + 1 < file.size()) plan.type = file.substr(dot + 1);
    if (directory.empty()) continue;
    std::string absolute;
    if (directory[0] == '/') {
      absolute = CleanPath(directory);
    } else if (working_directory.empty()) {
      return errors::Plain(format::Format(
          "cannot make {} absolute: the working directory is unknown", format::Quote(directory)));
    } else {
      absolute = CleanPath(std::string(working_directory) + "/" + directory);
    }
    // Compared after cleaning, so "/a/" and "/a/b/../" are registered once.
    if (std::find(plan.directories.begin(), plan.directories.end(), absolute) ==
        plan.directories.end()) {
      plan.directories.push_back(std::move(absolute));
    }
  }
  return nullptr;
}

errors::Result<std::string> FindConfigFile(const SearchPlan& plan) {
  for (const std::string& directory : plan.directories) {
    // Directory order outranks extension order: an ini file in the first directory beats a json
    // file in the second.
    for (const std::string_view ext : kSupportedExts) {
      // Cleaning matters for the directory "/", where the joined text starts with "//".
      std::string candidate = CleanPath(directory + "/" + plan.name + "." + std::string(ext));
      if (IsExistingFile(candidate)) return candidate;
    }
    std::string bare = CleanPath(directory + "/" + plan.name);
    if (IsExistingFile(bare)) return bare;
  }
  // The directories are listed as one bracketed, blank-separated text, quoted as a whole.
  std::string locations = "[";
  for (std::size_t i = 0; i < plan.directories.size(); ++i) {
    if (i > 0) locations += ' ';
    locations += plan.directories[i];
  }
  locations += ']';
  return errors::Plain(format::Format("Config File {} Not Found in {}", format::Quote(plan.name),
                                      format::Quote(locations)));
}

errors::Result<Table> LoadTree(const std::vector<std::string>& paths, const EnvLookup& env) {
  const auto fail = [](errors::Error error) {
    return LoadFailure(FailureKind::kConfigFile, std::move(error));
  };
  // With an error code current_path does not throw; an unknown directory is passed on as "" and
  // fails only if a relative directory needs it.
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  SearchPlan plan;
  if (errors::Error error = PlanSearch(paths, ec ? "" : cwd.string(), plan)) {
    return fail(std::move(error));
  }
  errors::Result<std::string> found = FindConfigFile(plan);
  if (!found) return fail(found.error());
  // Checked after the search, so a missing file is reported before a bad type. The comparison is
  // case-sensitive: "YAML" is refused.
  if (std::find(kSupportedExts.begin(), kSupportedExts.end(), plan.type) == kSupportedExts.end()) {
    return fail(errors::Plain("Unsupported Config Type " + format::Quote(plan.type)));
  }
  errors::Result<std::string> file = ReadFile(*found);
  if (!file) return fail(file.error());
  errors::Result<Table> parsed = Parse(plan.type, *file);
  if (!parsed) return fail(errors::Plain("While parsing config: " + parsed.error()->Error()));
  // Applied last, so that the environment wins over the file.
  ApplyEnv(*parsed, env);
  return parsed;
}

std::string FailureText(const errors::Error& error) {
  const auto load = errors::As<LoadError>(error);
  std::string text(FailureMessage(load ? load->kind() : FailureKind::kConfigFile));
  text += ' ';
  if (error != nullptr) text += error->Error();
  return text;
}

}  // namespace svc::config
