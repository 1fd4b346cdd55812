/*
 * Drives the viewer's handler against a recorded response, without a network, and checks status,
 * headers and body for the kinds of file it serves. Documents go into the process-wide registry,
 * so each test registers under a name of its own. The last test reads the page's text and holds
 * its links against the list of files that the viewer answers.
 */
#include "service/web/apidoc/viewer.h"

#include <gtest/gtest.h>

#include "service/web/apidoc/files.h"
#include "service/web/apidoc/index_page.h"
#include "service/web/apidoc/registry.h"
#include "service/web/router/response_recorder.h"
#include "service/web/router/test_util.h"

namespace svc::apidoc {
namespace {

using router::testing::MakeRequest;
using router::testing::RunSync;

// Holds a whole result rather than a text, so that the same class can stand for a document that
// renders and for one that fails.
class FixedDoc : public Doc {
 public:
  explicit FixedDoc(errors::Result<std::string> text) : text_(std::move(text)) {}
  errors::Result<std::string> ReadDoc() const override { return text_; }

 private:
  errors::Result<std::string> text_;
};

struct Answer {
  int status;
  std::string content_type;
  std::string content_length;
  std::string body;
};

Answer Get(const std::string& instance, std::string_view target) {
  router::Request request = MakeRequest("GET", target);
  router::ResponseRecorder recorder;
  router::Context c(request, recorder, "127.0.0.1");
  // Kept in a variable because the running coroutine refers to the instance name inside the
  // handler.
  router::Handler handler = ViewerHandler(instance);
  RunSync(handler(c));
  const auto& header = recorder.SentHeader();
  // The header values and the body are copied into the answer, since the recorder ends with this
  // function.
  return {recorder.Status(), std::string(header["Content-Type"]),
          std::string(header["Content-Length"]), recorder.Body()};
}

TEST(Viewer, AnswersTheNamedFile) {
  static const FixedDoc doc(std::string("{\"swagger\": \"2.0\"}"));
  ASSERT_EQ(Register("viewer-test", doc), nullptr);

  const Answer document = Get("viewer-test", "/core/swagger/doc.json");
  EXPECT_EQ(document.status, 200);
  EXPECT_EQ(document.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(document.body, "{\"swagger\": \"2.0\"}");
  EXPECT_EQ(document.content_length, std::to_string(document.body.size()));

  const Answer page = Get("viewer-test", "/core/swagger/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, IndexPage());

  const Answer map = Get("viewer-test", "/core/swagger/swagger-ui.css.map");
  EXPECT_EQ(map.status, 200);
  EXPECT_EQ(map.content_type, "application/json; charset=utf-8");
  // Compared inside EXPECT_TRUE, so that a mismatch does not print the whole file.
  EXPECT_TRUE(map.body == StaticFile("swagger-ui.css.map"));
  EXPECT_EQ(map.content_length, std::to_string(map.body.size()));

  // The bare directory names no file and is not redirected to the index page.
  const Answer missing = Get("viewer-test", "/core/swagger/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(missing.body, "Not Found");
}

TEST(Viewer, DocumentThatCannotBeReadIs500WithoutBody) {
  static const FixedDoc broken(errors::Plain("template: unknown field"));
  ASSERT_EQ(Register("viewer-test-broken", broken), nullptr);
  // The first name has a document whose rendering fails, the second has no document; a client sees
  // the same answer for both.
  for (const char* instance : {"viewer-test-broken", "viewer-test-unregistered"}) {
    SCOPED_TRACE(instance);
    const Answer answer = Get(instance, "/core/swagger/doc.json");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "");
  }
  // The other files do not need the document.
  EXPECT_EQ(Get("viewer-test-unregistered", "/core/swagger/index.html").status, 200);
}

TEST(IndexPage, LoadsOnlyListedFilesAndTheDocumentBesideIt) {
  const std::string_view page = IndexPage();
  EXPECT_NE(page.find("<title>Swagger UI</title>"), std::string_view::npos);
  // Every src= and href= of the page names a listed file.
  for (std::string_view attribute : {"src=\"", "href=\""}) {
    // Searching again from at + 1 moves past the match just handled, so the loop ends after the
    // last one.
    for (std::size_t at = page.find(attribute); at != std::string_view::npos;
         at = page.find(attribute, at + 1)) {
      const std::size_t start = at + attribute.size();
      // The value runs up to the closing quote: href="./swagger-ui.css" gives "./swagger-ui.css",
      // which MatchFile must map to "swagger-ui.css".
      const std::string_view value = page.substr(start, page.find('"', start) - start);
      SCOPED_TRACE(value);
      ASSERT_TRUE(value.starts_with("./"));
      EXPECT_EQ(MatchFile(value), value.substr(2));
    }
  }
  for (const char* setting :
       {"new URL(\"doc.json\", here)", "deepLinking: true", "docExpansion: \"list\"",
        "defaultModelsExpandDepth: 1", "persistAuthorization: false"}) {
    // The settings are matched as exact text, so even a change of spacing in the page fails here.
    EXPECT_NE(page.find(setting), std::string_view::npos) << setting;
  }
  EXPECT_EQ(page.find("initOAuth"), std::string_view::npos);
}

}  // namespace
}  // namespace svc::apidoc
