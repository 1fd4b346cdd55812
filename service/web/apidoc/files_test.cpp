/*
 * Tests the viewer's file lookup: which name a request target yields, the content type for each
 * kind of file, and the embedded bytes. The bytes are compared with the Swagger UI distribution
 * read from disk at run time, so the executable and that directory must come from the same build.
 */
#include "service/web/apidoc/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace svc::apidoc {
namespace {

TEST(MatchFile, NamesTheListedFileATargetContains) {
  struct Case {
    const char* target;
    const char* want;  // null: no listed file
  };
  const Case cases[] = {
      {"/core/swagger/index.html", "index.html"},
      {"/core/swagger/doc.json", "doc.json"},
      {"/core/swagger/swagger-ui.css", "swagger-ui.css"},
      // A longer name starting at the same place wins over its prefix.
      {"/core/swagger/swagger-ui.css.map", "swagger-ui.css.map"},
      {"/core/swagger/swagger-ui-bundle.js.map", "swagger-ui-bundle.js.map"},
      {"/core/swagger/swagger-ui-standalone-preset.js", "swagger-ui-standalone-preset.js"},
      // Anywhere in the target, the query included; the rightmost name wins.
      {"/core/swagger/?file=doc.json", "doc.json"},
      {"/core/swagger/index.html?next=doc.json", "doc.json"},
      {"/core/swagger/a/b/favicon-16x16.png", "favicon-16x16.png"},
      {"/core/swagger/index.html.bak", "index.html"},
      {"/core/swagger/xindex.htmlx", "index.html"},
      {"/core/swagger/", nullptr},
      {"/core/swagger/index.htm", nullptr},
      {"/core/swagger/INDEX.HTML", nullptr},
      {"/core/swagger/index%2Ehtml", nullptr},  // matched as received, not decoded
      {"/core/swagger/swagger-ui", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::optional<std::string_view> got = MatchFile(c.target);
    if (c.want == nullptr) {
      // The streamed *got is evaluated only when the check fails, which is when a name is present.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      // The fallback text turns a missing match into a readable mismatch instead of an access to
      // an empty optional.
      EXPECT_EQ(got.value_or("<none>"), c.want);
    }
  }
}

TEST(ContentType, FollowsTheExtension) {
  EXPECT_EQ(ContentType("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentType("swagger-ui.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentType("swagger-ui.js"), "application/javascript");
  EXPECT_EQ(ContentType("favicon-16x16.png"), "image/png");
  EXPECT_EQ(ContentType("doc.json"), "application/json; charset=utf-8");
  // The ending ".map" decides here, not the ".js" before it.
  EXPECT_EQ(ContentType("swagger-ui.js.map"), "application/json; charset=utf-8");
}

// Binary mode keeps every byte as it is on disk. A file that cannot be opened gives an empty
// string, so callers check for that before comparing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(StaticFile, HoldsTheDistributionsBytes) {
  // The redirect page is left out, since it has a test of its own below.
  for (const char* name :
       {"favicon-16x16.png", "favicon-32x32.png", "swagger-ui.css", "swagger-ui.css.map",
        "swagger-ui.js", "swagger-ui.js.map", "swagger-ui-bundle.js", "swagger-ui-bundle.js.map",
        "swagger-ui-standalone-preset.js", "swagger-ui-standalone-preset.js.map"}) {
    SCOPED_TRACE(name);
    // The directory macro must be a string literal: it is joined to "/" by the compiler.
    const std::string want = ReadFile(std::string(NIMBREL_SWAGGER_UI_DIR "/") + name);
    ASSERT_FALSE(want.empty());
    const std::optional<std::string_view> got = StaticFile(name);
    ASSERT_TRUE(got.has_value());
    // A plain truth check, so that a failure prints the two sizes and not the contents of both
    // files.
    EXPECT_TRUE(*got == want) << "sizes " << got->size() << " and " << want.size();
  }
  // Listed names, yet without embedded bytes; the redirect script further down is not listed at
  // all.
  EXPECT_FALSE(StaticFile("index.html").has_value());
  EXPECT_FALSE(StaticFile("doc.json").has_value());
  EXPECT_FALSE(StaticFile("oauth2-redirect.js").has_value());
}

TEST(StaticFile, RedirectPageCarriesItsScriptInline) {
  const std::optional<std::string_view> page = StaticFile("oauth2-redirect.html");
  ASSERT_TRUE(page.has_value());
  const std::string script = ReadFile(NIMBREL_SWAGGER_UI_DIR "/oauth2-redirect.js");
  ASSERT_FALSE(script.empty());
  // The page must contain the script's full text, and no "src=" anywhere, so it does not ask for a
  // script file that StaticFile would not find.
  EXPECT_NE(page->find(script), std::string_view::npos);
  EXPECT_EQ(page->find("src="), std::string_view::npos);
}

}  // namespace
}  // namespace svc::apidoc
