/*
 * Checks the JSON dump of the configuration, both into a given stream and, for the process-wide
 * record, onto standard output. The main test compares the complete text, so a field that is
 * added, renamed or moved in the dump must be changed here as well.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "internal/app/config/config.h"

namespace app::config {
namespace {

// RunMode is set to show that debug mode alone does not turn printing on.
TEST(PrintWithJSONTest, NothingWhenPrintConfigIsOff) {
  Config config;
  config.RunMode = "debug";
  std::ostringstream out;
  PrintWithJSON(config, out);
  EXPECT_EQ(out.str(), "");
}

// Fields not set below show their defaults, some of which are not zero: ReadHeaderTimeout prints
// 10000000000, which is 10 s.
TEST(PrintWithJSONTest, IndentedOneBlankPerLevelInDeclarationOrderWithSecretsMasked) {
  Config config;
  config.RunMode = "release";
  config.PrintConfig = true;
  // Only the password is masked; user, host and query stay readable.
  config.Mongo.Addr = "mongodb://admin:s3cr3t@db:27017/?authSource=admin";
  // The largest 64-bit unsigned value: a detour through a signed integer or a double would change
  // the digits.
  config.Mongo.PoolSize = 18446744073709551615u;
  config.DB = "iot";
  // Durations print as whole nanoseconds: 30 s becomes 30000000000.
  config.RefreshInterval = std::chrono::seconds(30);
  config.HTTP.Port = 8080;
  config.CORS.AllowOrigins = std::vector<std::string>{"http://a", "<b>&"};
  // Set but empty prints [], while a list that was not set, such as AllowMethods, prints null.
  config.GZIP.ExcludedPaths = std::vector<std::string>{};
  config.JWTAuth.SigningKey = "jwt-signing-key";
  config.CoreAddress = "http://core";
  std::ostringstream out;
  PrintWithJSON(config, out);
  EXPECT_EQ(out.str(), R"({
 "RunMode": "release",
 "PrintConfig": true,
 "Swagger": false,
 "Mongo": {
  "Addr": "mongodb://admin:***@db:27017/?authSource=admin",
  "DBName": "",
  "PoolSize": 18446744073709551615,
  "HeartbeatInterval": 0,
  "MaxConnIdleTime": 0
 },
 "Log": {
  "Level": 0,
  "Format": "",
  "Output": "",
  "OutputFile": "",
  "MaxAge": 0,
  "RotationTime": 0,
  "RotationSize": 0,
  "RotationCount": 0,
  "EnableHook": false,
  "HookLevels": null,
  "Hook": "",
  "HookMaxThread": 0,
  "HookMaxBuffer": 0
 },
 "DB": "iot",
 "RefreshInterval": 30000000000,
 "Refresh": {
  "Lease": 0,
  "Batch": 0,
  "Width": 0
 },
 "HTTP": {
  "Host": "",
  "Port": 8080,
  "CertFile": "",
  "KeyFile": "",
  "ShutdownTimeout": 0,
  "MaxContentLength": 0,
  "MaxLoggerLength": 0,
  "ReadHeaderTimeout": 10000000000,
  "ReadTimeout": 30000000000,
  "WriteTimeout": 30000000000,
  "IdleTimeout": 60000000000,
  "TLSHandshakeTimeout": 10000000000,
  "MaxConns": 0,
  "UpstreamConnectTimeout": 30000000000,
  "UpstreamResponseHeaderTimeout": 0
 },
 "CORS": {
  "Enable": false,
  "AllowOrigins": [
   "http://a",
   "\u003cb\u003e\u0026"
  ],
  "AllowMethods": null,
  "AllowHeaders": null,
  "AllowCredentials": false,
  "MaxAge": 0
 },
 "GZIP": {
  "Enable": false,
  "ExcludedExtentions": null,
  "ExcludedPaths": []
 },
 "Metrics": {
  "Enable": false,
  "Path": ""
 },
 "Health": {
  "Path": ""
 },
 "RateLimiter": {
  "Enable": false,
  "Count": 0,
  "RedisDB": 0
 },
 "JWTAuth": {
  "Enable": false,
  "SigningMethod": "",
  "SigningKey": "***",
  "Expired": 0,
  "Store": "",
  "FilePath": "",
  "RedisDB": 0,
  "RedisPrefix": ""
 },
 "CoreAddress": "http://core"
}
)");
  // These two checks still hold the masking rule if the expected text above is ever replaced.
  EXPECT_EQ(out.str().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(out.str().find("jwt-signing-key"), std::string::npos);
}

TEST(PrintWithJSONTest, ProcessWideRecordGoesToStandardOutput) {
  Config config;
  config.PrintConfig = true;
  config.JWTAuth.SigningKey = "never-printed";
  // PrintWithJSON without arguments reads the process-wide record, so the test has to swap that
  // one.
  testing::ReplaceC(config);
  ::testing::internal::CaptureStdout();
  PrintWithJSON();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // Put back before the checks, so later tests in this process start from a default record.
  testing::ReplaceC(Config{});
  EXPECT_TRUE(printed.starts_with("{\n \"RunMode\": \"\",\n \"PrintConfig\": true,")) << printed;
  EXPECT_TRUE(printed.ends_with("\n \"CoreAddress\": \"\"\n}\n")) << printed;
  EXPECT_EQ(printed.find("never-printed"), std::string::npos);
}

}  // namespace
}  // namespace app::config
