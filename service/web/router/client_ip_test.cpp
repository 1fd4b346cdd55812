/*
 * Checks which address texts are accepted and which source supplies the client address. Both tests
 * walk a table and name the current row with SCOPED_TRACE, so a failure shows the input it came
 * from.
 */
#include "service/web/router/client_ip.h"

#include <gtest/gtest.h>

namespace svc::router {
namespace {

TEST(IsValidIP, Forms) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The mixed form with 45 characters is the longest valid text and must pass, while the last row
  // is too long for the buffer. The row with a trailing space shows that trimming is left to the
  // caller.
  const Case cases[] = {
      {"10.0.0.7", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"256.1.1.1", false},
      {"01.2.3.4", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1.2.3.4 ", false},
      {"::1", true},
      {"2001:db8::1", true},
      {"::ffff:192.0.2.1", true},
      {"[::1]", false},
      {"fe80::1%eth0", false},
      {"2001:db8::g", false},
      {"", false},
      {"localhost", false},
      {"1.2.3.4:80", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", true},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidIP(c.text), c.valid);
  }
}

TEST(ClientIP, HeaderRule) {
  struct Case {
    const char* name;
    const char* forwarded_for;
    const char* real_ip;
    const char* want;
  };
  const Case cases[] = {
      {"no headers: peer", "", "", "192.0.2.9"},
      {"forwarded first entry", "10.0.0.7, 10.0.0.8", "", "10.0.0.7"},
      {"forwarded entries are trimmed", "  10.0.0.7 ,\t2001:db8::1 ", "", "10.0.0.7"},
      {"one bad forwarded entry: real ip", "10.0.0.7, unknown", "10.0.0.5", "10.0.0.5"},
      {"empty forwarded entry: real ip", "10.0.0.7,", "10.0.0.5", "10.0.0.5"},
      {"bad forwarded, bad real ip: peer", "x", "y", "192.0.2.9"},
      {"real ip alone", "", "2001:db8::2", "2001:db8::2"},
      {"real ip list follows the same rule", "", "10.0.0.1, 10.0.0.2", "10.0.0.1"},
      {"ipv6 forwarded", "2001:db8::1", "10.0.0.5", "2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClientIP(c.forwarded_for, c.real_ip, "192.0.2.9"), c.want);
  }
}

}  // namespace
}  // namespace svc::router
