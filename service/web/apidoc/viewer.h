// The document viewer: the handler of the route below the viewer's prefix ("/core/swagger/*any").
// It answers the listed file a request target names (see MatchFile): "doc.json" rendered from the
// document registered under the instance name, "index.html" the viewer's page, the others the
// embedded Swagger UI files; anything else 404 "Not Found" as text. A document that is missing
// or cannot be rendered answers 500 without a body.
#pragma once

#include <string>

#include "service/web/router/context.h"

namespace svc::apidoc {

[[nodiscard]] router::Handler ViewerHandler(std::string instance_name);

}  // namespace svc::apidoc
