#include "service/web/httpserver/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace svc::httpserver {
namespace {

namespace http = boost::beast::http;

TEST(RequestHeadRefusalTest, OnlyChunkedAloneFramesABody) {
  struct Case {
    const char* name;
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
    head.set(http::field::host, "t");
    for (const std::string& value : c.transfer_encoding) {
      head.insert(http::field::transfer_encoding, value);
    }
    EXPECT_EQ(RequestHeadRefusal(head), c.refusal);
  }
}

// A request names exactly one host (RFC 9112 §3.2): a second Host field, or one with a value that
// is no host, could make nimbrel and the core disagree about where the request goes.
TEST(RequestHeadRefusalTest, OneValidHost) {
  struct Case {
    const char* name;
    std::vector<std::string> host;  // one field per element
    unsigned version;
    std::string_view refusal;
  };
  const Case cases[] = {
      {"a name", {"example.com"}, 11, ""},
      {"a name and a port", {"example.com:8080"}, 11, ""},
      {"an IPv4 address", {"127.0.0.1:80"}, 11, ""},
      {"an IPv6 literal", {"[::1]:8080"}, 11, ""},
      {"escapes and sub-delims", {"a%2Db!$&'()*+,;=~_"}, 11, ""},
      {"empty (the target has no authority)", {""}, 11, ""},
      {"an empty port", {"t:"}, 11, ""},
      {"none in HTTP/1.0", {}, 10, ""},
      {"none in HTTP/1.1", {}, 11, "400 Bad Request"},
      {"two fields", {"t", "evil.example"}, 11, "400 Bad Request"},
      {"two equal fields", {"t", "t"}, 11, "400 Bad Request"},
      {"a path", {"t/x"}, 11, "400 Bad Request"},
      {"user information", {"user@t"}, 11, "400 Bad Request"},
      {"a folded field's rest", {"t Transfer-Encoding: chunked"}, 11, "400 Bad Request"},
      {"a port that is no number", {"t:8o"}, 11, "400 Bad Request"},
      {"a broken escape", {"a%zz"}, 11, "400 Bad Request"},
      {"an unclosed literal", {"[::1"}, 11, "400 Bad Request"},
      {"text after a literal", {"[::1]x"}, 11, "400 Bad Request"},
      {"a zone in a literal", {"[fe80::1%eth0]"}, 11, "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::request_header<> head;
    head.version(c.version);
    for (const std::string& value : c.host) head.insert(http::field::host, value);
    EXPECT_EQ(RequestHeadRefusal(head), c.refusal);
  }
}

}  // namespace
}  // namespace svc::httpserver
