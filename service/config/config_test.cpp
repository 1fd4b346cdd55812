#include "service/config/config.h"

#include <gtest/gtest.h>

#include "service/json/json.h"

namespace svc::config {
namespace {

TEST(MaskAddrPasswordTest, MasksOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"mongodb://user:pass@host:27017/db", "mongodb://user:***@host:27017/db"},
      {"mongodb+srv://user:pass@cluster.example/db?x=1",
       "mongodb+srv://user:***@cluster.example/db?x=1"},
      {"mongodb://user:p@ss@host", "mongodb://user:***@host"},  // raw "@" in the password
      {"mongodb://user:p:a/ss@host", "mongodb://user:***@host"},
      {"mongodb://user:@host", "mongodb://user:***@host"},
      {"mongodb://user@host", "mongodb://user@host"},  // no password
      {"mongodb://host:27017/db", "mongodb://host:27017/db"},
      {"mongodb://host:27017/?appName=a@b", "mongodb://host:***@b"},  // ambiguous: masks more
      {"user:pass@host", "user:***@host"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(MaskAddrPassword(in), want);
  }
}

TEST(RecordJSONTest, FieldNamesInOrderAbsentListsNullAndSecretsMasked) {
  Mongo mongo;
  mongo.Addr = "mongodb://u:topsecret@h";
  mongo.HeartbeatInterval = 65535;
  EXPECT_EQ(json::Marshal(mongo).value(),
            R"({"Addr":"mongodb://u:***@h","DBName":"","PoolSize":0,"HeartbeatInterval":65535,)"
            R"("MaxConnIdleTime":0})");

  GZIP gzip;
  gzip.ExcludedPaths = std::vector<std::string>{};
  EXPECT_EQ(json::Marshal(gzip).value(),
            R"({"Enable":false,"ExcludedExtentions":null,"ExcludedPaths":[]})");

  JWTAuth jwt;
  EXPECT_NE(json::Marshal(jwt).value().find(R"("SigningKey":"")"), std::string::npos);
  jwt.SigningKey = "k3y";
  EXPECT_EQ(json::Marshal(jwt).value(),
            R"({"Enable":false,"SigningMethod":"","SigningKey":"***","Expired":0,"Store":"",)"
            R"("FilePath":"","RedisDB":0,"RedisPrefix":""})");

  Log log;
  log.HookLevels = std::vector<std::string>{"error", "fatal"};
  log.RotationSize = -1;
  EXPECT_EQ(json::Marshal(log).value(),
            R"({"Level":0,"Format":"","Output":"","OutputFile":"","MaxAge":0,"RotationTime":0,)"
            R"("RotationSize":-1,"RotationCount":0,"EnableHook":false,)"
            R"("HookLevels":["error","fatal"],"Hook":"","HookMaxThread":0,"HookMaxBuffer":0})");

  EXPECT_EQ(json::Marshal(HTTP{}).value(),
            R"({"Host":"","Port":0,"CertFile":"","KeyFile":"","ShutdownTimeout":0,)"
            R"("MaxContentLength":0,"MaxLoggerLength":0,"ReadHeaderTimeout":10000000000,)"
            R"("ReadTimeout":30000000000,"WriteTimeout":30000000000,"IdleTimeout":60000000000,)"
            R"("TLSHandshakeTimeout":10000000000,"MaxConns":0,)"
            R"("UpstreamConnectTimeout":30000000000,"UpstreamResponseHeaderTimeout":0})");
  EXPECT_EQ(json::Marshal(CORS{}).value(),
            R"({"Enable":false,"AllowOrigins":null,"AllowMethods":null,"AllowHeaders":null,)"
            R"("AllowCredentials":false,"MaxAge":0})");
  EXPECT_EQ(json::Marshal(RateLimiter{true, 5, 2}).value(),
            R"({"Enable":true,"Count":5,"RedisDB":2})");
}

}  // namespace
}  // namespace svc::config
