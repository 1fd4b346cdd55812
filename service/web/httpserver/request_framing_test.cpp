/*
 * Builds request heads by hand, without a parser, and checks the refusal each one gets. One table
 * drives the test: each row gives the Transfer-Encoding fields, the HTTP version and the expected
 * status text. An empty expected text means that the head is accepted.
 */
#include "service/web/httpserver/request_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace svc::httpserver {
namespace {

namespace http = boost::beast::http;

TEST(RequestFramingRefusalTest, OnlyChunkedAloneFramesABody) {
  struct Case {
    const char* name;
    // No elements means that the field is absent, which is accepted; one empty string is a field
    // that is present but names no coding, which is refused.
    std::vector<std::string> transfer_encoding;  // one field per element
    unsigned version;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"no field", {}, 11, ""},
      {"chunked", {"chunked"}, 11, ""},
      {"letter case and blanks", {" \tChunKed\t "}, 11, ""},
      {"empty list elements", {", chunked ,"}, 11, ""},
      // The final coding is not chunked: the body's end cannot be known (RFC 9112 §6.1).
      {"gzip", {"gzip"}, 11, "400 Bad Request"},
      {"identity", {"identity"}, 11, "400 Bad Request"},
      {"chunked, identity", {"chunked, identity"}, 11, "400 Bad Request"},
      {"xchunked", {"xchunked"}, 11, "400 Bad Request"},
      {"chunked with a parameter", {"chunked;q=1"}, 11, "400 Bad Request"},
      {"empty value", {""}, 11, "400 Bad Request"},
      {"only commas", {" , "}, 11, "400 Bad Request"},
      {"chunked twice in one field", {"chunked, chunked"}, 11, "400 Bad Request"},
      {"chunked in two fields", {"chunked", "chunked"}, 11, "400 Bad Request"},
      {"a later field ends in gzip", {"chunked", "gzip"}, 11, "400 Bad Request"},
      {"HTTP/1.0 never frames by coding", {"chunked"}, 10, "400 Bad Request"},
      // Chunked last, but a coding before it that the server does not decode.
      {"gzip, chunked", {"gzip, chunked"}, 11, "501 Not Implemented"},
      {"gzip then chunked in two fields", {"gzip", "chunked"}, 11, "501 Not Implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::request_header<> head;
    head.version(c.version);
    for (const std::string& value : c.transfer_encoding) {
      // insert keeps earlier fields of the same name, where set would replace them: the row with
      // chunked in two fields would shrink to a single chunked and be accepted.
      head.insert(http::field::transfer_encoding, value);
    }
    EXPECT_EQ(RequestFramingRefusal(head), c.refusal);
  }
}

}  // namespace
}  // namespace svc::httpserver
