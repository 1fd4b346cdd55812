#include "service/config/parse.h"

namespace svc::config {

ParseResult Parse(std::string_view type, std::string_view text) {
  if (type == "json") return ParseJSON(text);
  if (type == "toml") return ParseTOML(text);
  if (type == "yaml" || type == "yml") return ParseYAML(text);
  if (type == "properties" || type == "props" || type == "prop") return ParseProperties(text);
  if (type == "dotenv" || type == "env") return ParseDotenv(text);
  if (type == "ini") return ParseINI(text);
  ParseResult result;
  if (type == "hcl" || type == "tfvars") {
    result.error = "HCL is not supported: write the configuration as JSON, YAML or TOML";
  } else {
    result.error = "no parser for the config type \"" + std::string(type) + "\"";
  }
  return result;
}

}  // namespace svc::config
