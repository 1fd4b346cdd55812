/*
 * Maps a type name to its parser by exact, case-sensitive comparison, so "YAML" finds none; the
 * HCL names are recognised only to be refused with advice, and any other name is quoted back in
 * the error.
 */
#include "service/config/parse.h"

namespace svc::config {

errors::Result<Table> Parse(std::string_view type, std::string_view text) {
  if (type == "json") return ParseJSON(text);
  if (type == "toml") return ParseTOML(text);
  if (type == "yaml" || type == "yml") return ParseYAML(text);
  if (type == "properties" || type == "props" || type == "prop") return ParseProperties(text);
  if (type == "dotenv" || type == "env") return ParseDotenv(text);
  if (type == "ini") return ParseINI(text);
  if (type == "hcl" || type == "tfvars") {
    return errors::Plain("HCL is not supported: write the configuration as JSON, YAML or TOML");
  }
  return errors::Plain("no parser for the config type \"" + std::string(type) + "\"");
}

}  // namespace svc::config
