/*
 * Tests that the known keys agree with printing and decoding, and that misspelt keys are reported
 * with a suggestion. The first test prints a filled Config, parses the text, looks for unknown
 * keys, decodes it and prints again; the second feeds in four misspelt keys.
 */
#include "internal/app/config/keys.h"

#include <gtest/gtest.h>

#include "internal/app/config/config.h"
#include "internal/app/config/decode.h"
#include "service/config/parse.h"
#include "service/json/json.h"

namespace app::config {
namespace {

using namespace std::chrono_literals;

// The known keys, the decoding and the printout all follow the field tables; they must agree. A
// printed key the decoding skipped would be lost on the way back; a decoded key missing from the
// known keys would be warned about as unknown.
TEST(KnownKeysTest, ThePrintedKeysAreTheDecodedOnes) {
  // The values below differ from the defaults where a lost key has to show: a ReadTimeout of 6s
  // that was not decoded would come back as 30s and change the second printout.
  Config config;
  config.RunMode = "release";
  config.PrintConfig = true;
  config.Swagger = true;
  // The braced values go by member order, here and in the records below, so reordering a struct's
  // members changes what they set.
  config.Mongo = {"mongodb://db", "d", 7, 8, 9};
  config.Log = {5,   "json", "file", "/l", 1, 2, 3, 4, true, std::vector<std::string>{"x"},
                "h", 6,      7};
  config.DB = "iot";
  config.RefreshInterval = 3s;
  config.Refresh = {15s, 98, 5};
  config.HTTP.Host = "h";
  config.HTTP.Port = 81;
  config.HTTP.CertFile = "c";
  config.HTTP.KeyFile = "k";
  config.HTTP.ShutdownTimeout = 2;
  config.HTTP.MaxContentLength = 3;
  config.HTTP.MaxLoggerLength = 4;
  config.HTTP.ReadHeaderTimeout = 5s;
  config.HTTP.ReadTimeout = 6s;
  config.HTTP.WriteTimeout = 7s;
  config.HTTP.IdleTimeout = 8s;
  config.HTTP.TLSHandshakeTimeout = 9s;
  config.HTTP.MaxConns = 10;
  config.HTTP.UpstreamConnectTimeout = 11s;
  config.HTTP.UpstreamResponseHeaderTimeout = 12s;
  config.CORS = {true,
                 std::vector<std::string>{"o"},
                 std::vector<std::string>{"GET"},
                 std::vector<std::string>{"X"},
                 true,
                 13};
  config.GZIP = {true, std::vector<std::string>{".png"}, std::vector<std::string>{"/p"}};
  config.Metrics = {true, "/m"};
  config.Health = {"/healthz"};
  config.RateLimiter = {true, 14, 15};
  config.JWTAuth = {true, "HS512", "", 16, "file", "/j", 17, "auth_"};
  config.CoreAddress = "http://core";
  const svc::json::Encoded printed = svc::json::Marshal(config);
  ASSERT_TRUE(printed.ok());

  svc::errors::Result<svc::config::Table> tree = svc::config::ParseJSON(printed.value());
  ASSERT_TRUE(tree.ok());
  // Would list a key that is printed but missing from the field table.
  EXPECT_TRUE(svc::config::UnknownKeys(*tree, KnownKeys()).empty());
  Config decoded;
  ASSERT_EQ(Decode(*tree, decoded), nullptr);
  // Compares the printed texts, which covers the whole record without an equality operator for
  // Config.
  EXPECT_EQ(svc::json::Marshal(decoded).value(), printed.value());
}

TEST(KnownKeysTest, NamedAsTheFields) {
  svc::errors::Result<svc::config::Table> tree = svc::config::ParseYAML(
      "RefreshIntervall: 1s\nrefresh: {batsh: 1}\nlog: {output: file, outputfil: x}\n"
      "health: {pth: /healthz}\n");
  ASSERT_TRUE(tree.ok());
  const std::vector<svc::config::UnknownKey> unknown = svc::config::UnknownKeys(*tree, KnownKeys());
  // Stops before the indexing below if the count is off; log.output is spelt correctly and is not
  // among the four.
  ASSERT_EQ(unknown.size(), 4u);
  // Known parents are shown under their field names, while the unknown part stays lower-case as
  // parsed. The order is by key, not by file: refreshintervall comes first in the text and last
  // here.
  EXPECT_EQ(unknown[0].path, "Health.pth");
  EXPECT_EQ(unknown[0].nearest, "Health.Path");
  EXPECT_EQ(unknown[1].path, "Log.outputfil");
  EXPECT_EQ(unknown[1].nearest, "Log.OutputFile");
  EXPECT_EQ(unknown[2].path, "Refresh.batsh");
  EXPECT_EQ(unknown[2].nearest, "Refresh.Batch");
  EXPECT_EQ(unknown[3].path, "refreshintervall");
  EXPECT_EQ(unknown[3].nearest, "RefreshInterval");
}

}  // namespace
}  // namespace app::config
