/*
 * Runs FillTemplate over a table of templates, each with either the text it must give or the exact
 * error it must report, and then once with other delimiters.
 */
#include "service/web/apidoc/template.h"

#include <gtest/gtest.h>

namespace svc::apidoc {
namespace {

TEST(FillTemplate, ReplacesEveryPlace) {
  // Host is empty but present, so its place vanishes without an error. Schemes is already JSON and
  // must come out with its quotes unescaped.
  const TemplateValues values = {{"Title", "T"}, {"Host", ""}, {"Schemes", "[\"http\"]"}};
  struct Case {
    const char* text;
    const char* want;  // null: an error
    const char* error;
  };
  const Case cases[] = {
      {"{\"t\": \"{{.Title}}\", \"h\": \"{{ .Host }}\", \"s\": {{.Schemes}}}",
       "{\"t\": \"T\", \"h\": \"\", \"s\": [\"http\"]}", nullptr},
      {"no places", "no places", nullptr},
      {"{{.Title}}{{.Title}}", "TT", nullptr},
      {"a } b {", "a } b {", nullptr},
      {"{{.Missing}}", nullptr, "template: unknown place \".Missing\""},
      {"{{Title}}", nullptr, "template: unknown place \"Title\""},
      {"x {{.Title", nullptr, "template: unclosed place at offset 2"},
  };
  // In "x {{.Title" the reported offset 2 is where the left delimiter starts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const errors::Result<std::string> got = FillTemplate(c.text, "{{", "}}", values);
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << got.error()->Error();
      EXPECT_EQ(got.value(), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error()->Error(), c.error);
    }
  }
  // Other delimiters.
  EXPECT_EQ(FillTemplate("<% .Title %>", "<%", "%>", values).value(), "T");
}

}  // namespace
}  // namespace svc::apidoc
