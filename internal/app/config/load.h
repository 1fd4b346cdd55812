// The configuration loader behind MustLoad, without process exit, for tests and tools. Load is a
// pure function of the paths, the file system, the working directory and the environment seam;
// a failure is an error value with the kind that picks the message of the fatal line.
//
// Search: each path is split at its last "/" into directory (kept with the "/") and file part,
// and the file part at its last "." into name and type; a non-empty name replaces the reader's
// name ("config" at first), a non-empty type replaces its type ("env" at first), a non-empty
// directory is made absolute against the working directory and registered once. The file is the
// first existing non-directory among, for each directory in order, name + "." + each of
// json toml yaml yml properties props prop hcl tfvars dotenv env ini, then the bare name. It is
// parsed in the format the TYPE names (not its extension), keys lower-cased, environment
// overrides applied (decode.h), and decoded into a fresh Config.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/config/config.h"
#include "internal/app/config/decode.h"
#include "service/errors/error.h"

namespace app::config {

// The twelve type names, in the order candidates are searched.
inline constexpr std::array<std::string_view, 12> kSupportedExts = {
    "json", "toml", "yaml",   "yml",    "properties", "props",
    "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

// Which message the fatal line carries.
enum class FailureKind {
  kConfigFile,  // "Fatal error config file: "
  kDecode,      // "unable to decode into struct: "
};

[[nodiscard]] std::string_view FailureMessage(FailureKind kind);

struct LoadResult {
  Config config;             // complete on success, zeroed on failure
  svc::errors::Error error;  // null on success
  FailureKind kind = FailureKind::kConfigFile;
};

// What the search is made of after the paths were applied.
struct SearchPlan {
  std::string name = "config";
  std::string type = "env";
  std::vector<std::string> directories;  // absolute, cleaned, unique, in registration order
};

// Applies the paths to a plan. A path whose file part has no "." is refused with
// `Config Path "<path>" Has No Type: expected NAME.TYPE such as config.yaml`.
[[nodiscard]] svc::errors::Error PlanSearch(const std::vector<std::string>& paths,
                                            std::string_view working_directory, SearchPlan& plan);

// The first candidate file of the plan; on failure
// `Config File "<name>" Not Found in ["/a" "/b"]` (an empty list prints as []).
struct Found {
  std::string path;
  svc::errors::Error error;
};
[[nodiscard]] Found FindConfigFile(const SearchPlan& plan);

// Lexical clean-up of a slash-separated path: repeated "/" and "." parts dropped, ".." resolved
// against the previous part, no trailing "/" (except for "/"); "" becomes ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

// The whole load, with the process's working directory and the given environment.
[[nodiscard]] LoadResult Load(const std::vector<std::string>& paths,
                              const EnvLookup& env = SystemEnv);

// The fatal line for a failed load, without the time stamp and the newline:
// message + " " + error text (the message ends with a blank, so two blanks show).
[[nodiscard]] std::string FailureText(const LoadResult& result);

}  // namespace app::config
