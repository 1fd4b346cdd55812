#include "service/web/middleware/access_line.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/base/clock/clock.h"
#include "service/json/writer.h"
#include "service/logger/layout.h"
#include "service/logger/logger.h"
#include "service/web/middleware/header_text.h"
#include "service/web/router/response_recorder.h"
#include "service/web/router/string_view.h"

namespace svc::middleware {
namespace {

namespace http = boost::beast::http;
using std::chrono::system_clock;

const system_clock::time_point kWhen = system_clock::from_time_t(1709618829);

// The header lists by the rule the line follows: names in canonical form, each with its values
// in the order received, credential values masked, names in ascending byte order (a map).
logger::ValueLists ListsOf(const router::Request& request) {
  logger::ValueLists lists;
  for (const auto& field : request) {
    const std::string name = CanonicalHeaderKey(router::ToStd(field.name_string()));
    const bool credential =
        name == "Authorization" || name == "Proxy-Authorization" || name == "Cookie";
    lists[name].emplace_back(credential ? kMaskedValue : router::ToStd(field.value()));
  }
  return lists;
}

// What the generic layouts write for a "header" field holding these lists: the JSON value, and
// the text layout's value.
std::pair<std::string, std::string> GenericHeader(const logger::ValueLists& lists) {
  const logger::Fields fields{{"header", lists}};
  const logger::Record record{kWhen, logger::kInfo, "", &fields};
  std::string json;
  EXPECT_EQ(logger::FormatJSON(record, json), nullptr);
  const std::string json_start = "{\"header\":";
  const std::size_t json_end = json.find(",\"level\":");
  std::string text = logger::FormatText(record);
  const std::size_t text_start = text.find(" header=") + 8;
  return {json.substr(json_start.size(), json_end - json_start.size()),
          text.substr(text_start, text.size() - 1 - text_start)};
}

// Points the shared logger at a string with a fixed clock, and restores the defaults.
class AccessLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    output_ = std::make_shared<logger::StringOutput>();
    logger::SetOutput(output_);
    logger::SetLevel(logger::kInfo);
    logger::SetClock(std::make_shared<clock::ManualClock>(kWhen));
  }
  void TearDown() override {
    logger::SetOutput(logger::Stderr());
    logger::SetFormatter("");
    logger::SetClock(nullptr);
  }

  // The line written for the request in the given layout.
  std::string LineOf(router::Request& request, const char* format) {
    logger::SetFormatter(format);
    router::ResponseRecorder answer;
    router::Context c(request, answer, "10.0.0.7");
    const AccessLineStart start{c.Path(), logger::NewTraceIDContext({}, "t-1"),
                                std::chrono::steady_clock::now(), std::nullopt};
    const std::size_t before = output_->contents().size();
    WriteAccessLine(c, start, 4096);
    return output_->contents().substr(before);
  }

  std::shared_ptr<logger::StringOutput> output_;
};

// The header field is made from the request's fields without a map of lists; the test makes the
// map the plain way and has the generic layouts write it: both lines must hold the same bytes.
// The user agent is taken from the same fields.
TEST_F(AccessLineTest, HeaderFieldIsWhatTheGenericLayoutsWriteForItsLists) {
  std::vector<std::pair<std::string, std::string>> many;
  const char* names[] = {"b", "A", "c-d", "C-D", "a", "x_y", "X-B"};
  for (int i = 0; i < 40; ++i) many.emplace_back(names[i % 7], "v" + std::to_string(i));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {"none", {}},
      {"as wrk sends", {{"Host", "127.0.0.1:8080"}}},
      {"a browser's head",
       {{"Host", "127.0.0.1:8080"},
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36"},
        {"Accept", "application/json, text/plain, */*"},
        {"Accept-Encoding", "gzip, deflate, br"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Authorization", "Bearer secret"},
        {"x-request-id", "abc"},
        {"Connection", "keep-alive"}}},
      {"credentials masked whatever their case",
       {{"authorization", "Bearer a"},
        {"COOKIE", "a=1"},
        {"cookie", "b=2"},
        {"Proxy-Authorization", "Basic c2VjcmV0"},
        {"Authorization-Hint", "kept"}}},
      {"one name in several cases, values in the order received",
       {{"x-a", "1"}, {"Accept", "*/*"}, {"X-A", "2"}, {"X-a", "3"}}},
      {"canonical names sort by their bytes, not ignoring case",
       {{"xa", "1"}, {"x_y", "2"}, {"x-b", "3"}, {"x9", "4"}, {"X~", "5"}, {"x^", "6"}}},
      {"names that are no tokens are kept as sent",
       {{"a b", "1"}, {"A b", "2"}, {"q\"x", "3"}, {"<t>", "4"}}},
      {"values that need escapes or quotes",
       {{"A", "<script>&\"\\"},
        {"B", "tab\there\x01"},
        {"C", "\xe8\xb5\x84\xe6\xba\x90 \xe2\x80\xa8"},
        {"D", "bad\xff\xc3"},
        {"E", ""},
        {"F", "two words"}}},
      {"many fields", many},
      {"the user agent sent twice, in other cases",
       {{"user-agent", "first <1>"}, {"Accept", "*/*"}, {"USER-AGENT", "second"}}},
  };
  for (const Case& c : cases) {
    router::Request request;
    request.method_string("GET");
    request.target("/core/x");
    request.version(11);
    for (const auto& [name, value] : c.fields) {
      request.insert(router::ToBeast(name), router::ToBeast(value));
    }
    const auto [json, text] = GenericHeader(ListsOf(request));
    // The user agent is the value the request's own lookup finds.
    std::string user_agent;
    json::AppendQuoted(user_agent, router::ToStd(request[http::field::user_agent]));
    {
      SCOPED_TRACE(std::string(c.name) + ", json");
      const std::string line = LineOf(request, "json");
      EXPECT_NE(line.find("\"header\":" + json + ",\"ip\":"), std::string::npos) << line;
      EXPECT_NE(line.find(",\"user_agent\":" + user_agent + ",\"user_id\":"), std::string::npos)
          << line;
    }
    {
      SCOPED_TRACE(std::string(c.name) + ", text");
      const std::string line = LineOf(request, "text");
      EXPECT_NE(line.find(" header=" + text + " ip="), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace svc::middleware
