// The document viewer's files, all held in memory: which listed file a request target names, the
// content type of each, and the bytes of the static ones (the Swagger UI distribution embedded at
// build time). Read-only data; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace svc::apidoc {

// The file names the viewer answers to.
inline constexpr std::string_view kIndexPage = "index.html";
inline constexpr std::string_view kDocument = "doc.json";

// The listed file a request target (path with query, as received) names: the target contains
// it anywhere. When several listed names occur, the one starting furthest right wins, and of
// those starting at the same place the longest ("swagger-ui.css.map" over "swagger-ui.css").
// Empty when the target contains none.
[[nodiscard]] std::optional<std::string_view> MatchFile(std::string_view target);

// The Content-Type of a listed file, by its extension.
[[nodiscard]] std::string_view ContentType(std::string_view name);

// The bytes of a listed static file (every listed name but the page and the document); empty
// when `name` is not one of them.
[[nodiscard]] std::optional<std::string_view> StaticFile(std::string_view name);

}  // namespace svc::apidoc
