/*
 * Finds the viewer file a request target names and hands out the bytes of the embedded ones. One
 * table ties each static name to the two symbols around its bytes, and a second list, built from
 * it at compile time, adds the page and the document. MatchFile searches the longer list, and the
 * name it returns can go to ContentType and StaticFile.
 */
#include "service/web/apidoc/files.h"

#include <array>

namespace svc::apidoc {
namespace {

// The static files, embedded by assets.cpp; `begin`/`end` bound each one's bytes.
extern "C" {
// Expands each entry of assets.inc into two declarations. C linkage keeps the names unmangled, so
// they match the labels set in assembler.
#define NIMBREL_APIDOC_FILE(symbol, path) extern const char symbol##_begin[], symbol##_end[];
#include "service/web/apidoc/assets.inc"
#undef NIMBREL_APIDOC_FILE
}

struct StaticEntry {
  std::string_view name;
  const char* begin;
  // One past the last byte, so the size is end minus begin.
  const char* end;
};

constexpr std::array kStaticFiles = {
    StaticEntry{"favicon-16x16.png", favicon_16_png_begin, favicon_16_png_end},
    StaticEntry{"favicon-32x32.png", favicon_32_png_begin, favicon_32_png_end},
    StaticEntry{"oauth2-redirect.html", oauth2_redirect_html_begin, oauth2_redirect_html_end},
    StaticEntry{"swagger-ui.css", swagger_ui_css_begin, swagger_ui_css_end},
    StaticEntry{"swagger-ui.css.map", swagger_ui_css_map_begin, swagger_ui_css_map_end},
    StaticEntry{"swagger-ui.js", swagger_ui_js_begin, swagger_ui_js_end},
    StaticEntry{"swagger-ui.js.map", swagger_ui_js_map_begin, swagger_ui_js_map_end},
    StaticEntry{"swagger-ui-bundle.js", swagger_ui_bundle_js_begin, swagger_ui_bundle_js_end},
    StaticEntry{"swagger-ui-bundle.js.map", swagger_ui_bundle_js_map_begin,
                swagger_ui_bundle_js_map_end},
    StaticEntry{"swagger-ui-standalone-preset.js", swagger_ui_standalone_preset_js_begin,
                swagger_ui_standalone_preset_js_end},
    StaticEntry{"swagger-ui-standalone-preset.js.map", swagger_ui_standalone_preset_js_map_begin,
                swagger_ui_standalone_preset_js_map_end},
};

// The page and the document take the first two places, hence i + 2: 11 static files make 13 names.
constexpr std::array<std::string_view, kStaticFiles.size() + 2> ListedNames() {
  std::array<std::string_view, kStaticFiles.size() + 2> names{kIndexPage, kDocument};
  for (std::size_t i = 0; i < kStaticFiles.size(); ++i) names[i + 2] = kStaticFiles[i].name;
  return names;
}
constexpr auto kListedNames = ListedNames();

}  // namespace

std::optional<std::string_view> MatchFile(std::string_view target) {
  std::optional<std::string_view> best;
  std::size_t best_at = 0;
  for (std::string_view name : kListedNames) {
    const std::size_t at = target.rfind(name);
    if (at == std::string_view::npos) continue;
    // In "/core/swagger/index.html?next=doc.json" index.html starts at 14 and doc.json at 30, so
    // doc.json wins. The result views the listed name, not the target, and so outlives the
    // request.
    if (!best || at > best_at || (at == best_at && name.size() > best->size())) {
      best = name;
      best_at = at;
    }
  }
  return best;
}

std::string_view ContentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  // "swagger-ui.js.map" does not end in ".js" and falls through to JSON.
  if (name.ends_with(".js")) return "application/javascript";
  if (name.ends_with(".png")) return "image/png";
  // The document, and the source maps, which are JSON as well.
  return "application/json; charset=utf-8";
}

std::optional<std::string_view> StaticFile(std::string_view name) {
  for (const StaticEntry& file : kStaticFiles) {
    // Compares whole names, unlike MatchFile, so a path must be matched first.
    if (file.name == name) {
      return std::string_view(file.begin, static_cast<std::size_t>(file.end - file.begin));
    }
  }
  // Reached for the page and the document too, which are listed but have no embedded bytes.
  return std::nullopt;
}

}  // namespace svc::apidoc
