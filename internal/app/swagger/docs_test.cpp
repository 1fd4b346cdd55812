/*
 * Checks the API document from three sides: its entry in the registry, the rendered JSON, and the
 * escaping of the values filled in. The rendered text is parsed for its content and key order,
 * then scanned again line by line for its indentation, which parsing discards.
 */
#include "internal/app/swagger/docs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace app::swagger {
namespace {

using nlohmann::ordered_json;

// ordered_json keeps keys in the order of the text, so comparing this list checks order as well as
// presence.
std::vector<std::string> Keys(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(SwaggerInfo, IsRegisteredAtStart) {
  // Comparing addresses shows that the registry refers to the record itself, not to a copy.
  EXPECT_EQ(svc::apidoc::Lookup("swagger"), &SwaggerInfo);
  // The name is taken by now, so registering even the same record again must return an error.
  EXPECT_NE(svc::apidoc::Register("swagger", SwaggerInfo), nullptr);
}

TEST(SwaggerInfo, RendersTheDocument) {
  const svc::errors::Result<std::string> text = SwaggerInfo.ReadDoc();
  ASSERT_TRUE(text) << text.error()->Error();
  const ordered_json doc = ordered_json::parse(text.value());

  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"schemes", "swagger", "info", "host", "basePath",
                                                 "paths", "definitions", "securityDefinitions"}));
  EXPECT_EQ(doc["schemes"], ordered_json::parse(R"(["http","https"])"));
  EXPECT_EQ(doc["info"]["title"], "定时转换名称");
  EXPECT_EQ(doc["info"]["description"], "云平台定时转换名称接口文档");
  EXPECT_EQ(doc["info"]["version"], "");
  EXPECT_EQ(doc["host"], "");
  EXPECT_EQ(doc["basePath"], "/core");
  const ordered_json& get = doc["paths"]["/node"]["get"];
  EXPECT_EQ(Keys(get), (std::vector<std::string>{"security", "description", "tags", "summary",
                                                 "parameters", "responses"}));
  const std::string description = get["description"];
  // The last entry is a real line break: parsing must have decoded the template's \n escapes.
  for (const char* word : {"limit", "skip", "sort", "filter", "project", "withCount", "$regex",
                           "$or", "$gt", "$lt", "$gte", "\n"}) {
    EXPECT_NE(description.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(get["responses"]["200"]["schema"]["items"]["$ref"], "#/definitions/entity.Node");

  // Four blanks per level of nesting.
  std::istringstream lines(text.value());
  int depth = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t indent = line.find_first_not_of(' ');
    ASSERT_NE(indent, std::string::npos) << "blank line";
    const char first = line[indent];
    const int level = first == '}' || first == ']' ? depth - 1 : depth;
    EXPECT_EQ(indent, static_cast<std::size_t>(4 * level)) << line;
    bool in_string = false;
    // Brackets inside strings must not count, as the description is full of them; skipping the
    // character after a backslash keeps \" from ending the string.
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (in_string) {
        if (line[i] == '\\')
          ++i;
        else if (line[i] == '"')
          in_string = false;
      } else if (line[i] == '"') {
        in_string = true;
      } else {
        depth += line[i] == '{' || line[i] == '[' ? 1 : line[i] == '}' || line[i] == ']' ? -1 : 0;
      }
    }
  }
  EXPECT_EQ(depth, 0);
}

TEST(SwaggerInfo, EscapesTheTextsItFillsIn) {
  Info info = SwaggerInfo;
  info.Description = "line one\n\t\"quoted\" \\ back";
  info.Title = "a \"title\"";
  info.Schemes = {"https"};
  const svc::errors::Result<std::string> text = info.ReadDoc();
  ASSERT_TRUE(text) << text.error()->Error();
  // This looks at the raw text, where line break and tab must still be escapes; the parse below
  // must give back the original.
  EXPECT_NE(text->find(R"("description": "line one\n\t\"quoted\" \\ back")"), std::string::npos);
  const ordered_json doc = ordered_json::parse(text.value());
  EXPECT_EQ(doc["info"]["description"], info.Description);
  EXPECT_EQ(doc["info"]["title"], info.Title);
  EXPECT_EQ(doc["schemes"], ordered_json::parse(R"(["https"])"));
}

}  // namespace
}  // namespace app::swagger
