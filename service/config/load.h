// Finding, reading and parsing a configuration file into the generic tree, with the environment
// overrides applied (decode.h); a service then decodes the tree into its record. LoadTree is a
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
// overrides applied (decode.h).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/errors/result.h"
#include "service/config/decode.h"
#include "service/config/tree.h"

namespace svc::config {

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

// The error of a failed load: the cause's text, and the kind that picks the fatal line's message.
class LoadError final : public errors::ErrorValue {
 public:
  LoadError(FailureKind kind, errors::Error cause) : kind_(kind), cause_(std::move(cause)) {}
  [[nodiscard]] std::string Error() const override { return cause_->Error(); }
  [[nodiscard]] FailureKind kind() const { return kind_; }

 private:
  FailureKind kind_;
  errors::Error cause_;
};

// A LoadError of the given kind.
[[nodiscard]] errors::Error LoadFailure(FailureKind kind, errors::Error cause);

// What the search is made of after the paths were applied.
struct SearchPlan {
  std::string name = "config";
  std::string type = "env";
  std::vector<std::string> directories;  // absolute, cleaned, unique, in registration order
};

// Applies the paths to a plan. A path whose file part has no "." is refused with
// `Config Path "<path>" Has No Type: expected NAME.TYPE such as config.yaml`.
[[nodiscard]] errors::Error PlanSearch(const std::vector<std::string>& paths,
                                       std::string_view working_directory, SearchPlan& plan);

// The first candidate file of the plan; on failure
// `Config File "<name>" Not Found in ["/a" "/b"]` (an empty list prints as []).
[[nodiscard]] errors::Result<std::string> FindConfigFile(const SearchPlan& plan);

// Lexical clean-up of a slash-separated path: repeated "/" and "." parts dropped, ".." resolved
// against the previous part, no trailing "/" (except for "/"); "" becomes ".".
[[nodiscard]] std::string CleanPath(std::string_view path);

// The tree of the configuration file that the paths name, read with the process's working
// directory and overridden from the given environment; on failure a LoadError of kind
// kConfigFile.
[[nodiscard]] errors::Result<Table> LoadTree(const std::vector<std::string>& paths,
                                             const EnvLookup& env = SystemEnv);

// The fatal line for a failed load, without the time stamp and the newline: the message of the
// error's kind (kConfigFile unless it is a LoadError) + " " + its text (the message ends with a
// blank, so two show).
[[nodiscard]] std::string FailureText(const errors::Error& error);

}  // namespace svc::config
