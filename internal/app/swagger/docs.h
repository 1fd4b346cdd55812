// The service's API document: the record `SwaggerInfo` (Swagger 2.0, rendered from a template),
// entered in the document registry under its instance name ("swagger") when the process starts,
// whatever the configuration says. Immutable afterwards; safe to read from any thread.
#pragma once

#include <string>
#include <vector>

#include "service/web/apidoc/registry.h"

namespace app::swagger {

struct Info final : svc::apidoc::Doc {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
  std::string InfoInstanceName;  // the registry key
  std::string SwaggerTemplate;
  std::string LeftDelim;
  std::string RightDelim;

  // The template filled in: each place gets its value as JSON text (by the service's JSON writer):
  // the texts as strings, the schemes as an array.
  [[nodiscard]] svc::errors::Result<std::string> ReadDoc() const override;
};

extern const Info SwaggerInfo;

}  // namespace app::swagger
