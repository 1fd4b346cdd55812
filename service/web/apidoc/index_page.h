// The viewer's page: Swagger UI configured to show the document "doc.json" of its own directory.
// Everything the page loads is one of the viewer's listed files or inline.
#pragma once

#include <string_view>

namespace svc::apidoc {

[[nodiscard]] std::string_view IndexPage();

}  // namespace svc::apidoc
