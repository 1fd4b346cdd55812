/*
 * Tests how file values become Config fields, and how environment variables override them first.
 * The decoding tests go through DecodeJSON, which parses a JSON text and decodes it into a fresh
 * Config; the ApplyEnv tests put ApplyEnv between those two steps, with FakeEnv in place of the
 * process environment. Many cases are table rows that pair an input with a function reading one
 * field as text, so fields of different types share one comparison.
 */
#include "internal/app/config/decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "service/config/decode.h"
#include "service/config/parse.h"

namespace app::config {
namespace {

using namespace std::chrono_literals;

// When error is set, config may still hold the fields that did convert.
struct Decoded {
  Config config;
  std::string error;  // "" on success
};

// Parses and decodes in one step. Text that does not parse is recorded as a test failure, and the
// caller gets a default Config with an empty error, so its own checks still run on defined values.
Decoded DecodeJSON(const std::string& json) {
  svc::errors::Result<svc::config::Table> parsed = svc::config::ParseJSON(json);
  Decoded out;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one; hence the separate return below.
  EXPECT_TRUE(parsed.ok()) << json;
  if (!parsed) return out;
  if (svc::errors::Error error = Decode(parsed.value(), out.config)) out.error = error->Error();
  return out;
}

// One field given one file value: what the field holds afterwards, or the error.
struct WeakCase {
  const char* json;
  // Called on success only; a failing row still names the field it is about.
  std::function<std::string(const Config&)> field;  // the field's value as text
  const char* want;                                 // field text, or the error when failing
  bool fails;
};

// The signed 64-bit parameter holds int, uint16 and uint32 fields without loss, but not the upper
// half of uint64.
std::string Int(std::int64_t v) { return std::to_string(v); }
std::string Flag(bool v) { return v ? "on" : "off"; }
// Keeps an absent list ("absent") apart from an empty one ("[]"), and brackets each element so
// that empty ones can be seen: a, "", b gives "[<a><><b>]".
std::string ListText(const svc::config::TextList& v) {
  if (!v) return "absent";
  std::string out = "[";
  for (const std::string& s : *v) out += "<" + s + ">";
  return out + "]";
}

// Each row decodes a one-key document of its own, so rows cannot affect one another. The rows pin
// down which loose conversions are accepted and, for refused values, the error wording.
TEST(DecodeTest, WeakTypingPerFieldType) {
  // Text may carry a base prefix: "0x1F" is 31, "0o17" and "017" are both 15, "0b101" is 5, and
  // empty text is 0. A fractional number is cut towards zero, so 1.9 gives 1 and -1.9 gives -1,
  // but the text "1.5" is refused. 3000000000 is above the int limit of 2147483647 and is refused,
  // not wrapped.
  const auto port = [](const Config& c) { return Int(c.HTTP.Port); };
  // A uint16 field, so 65535 is the last value that fits. Too large a number and too large a text
  // fail with different messages: 70000 "overflows uint16", while "70000" fails in parsing as out
  // of range. -1 and 1e300 are refused too.
  const auto heartbeat = [](const Config& c) { return Int(c.Mongo.HeartbeatInterval); };
  // Does not use Int: the case 18446744073709551615 is the largest 64-bit unsigned value and would
  // turn into -1 in a signed parameter.
  const auto pool = [](const Config& c) { return std::to_string(c.Mongo.PoolSize); };
  // Given the smallest signed 64-bit value as text, to show that the lower limit itself is still
  // accepted.
  const auto size = [](const Config& c) { return Int(c.Log.RotationSize); };
  // 4294967296 is 2 to the power 32, one more than a uint32 can hold.
  const auto count = [](const Config& c) { return Int(c.Log.RotationCount); };
  // Text has to be a recognised spelling such as "True", "T", "1" or "false"; empty text means off
  // and "yes" is an error. Numbers are on unless zero, so 2 is on and 0.0 is off.
  const auto print = [](const Config& c) { return Flag(c.PrintConfig); };
  // Numbers are accepted as their text, 1.5 as "1.5", but true becomes "1", not "true". A list is
  // refused even with a single element.
  const auto mode = [](const Config& c) { return c.RunMode; };
  // Text needs a unit, and "2m" is 120000000000 ns. A bare number is taken as nanoseconds, so 120
  // means 120 ns, while the text "120" is an error. Negative durations pass the decoder: "-1.5h"
  // is -5400000000000.
  const auto interval = [](const Config& c) { return Int(c.RefreshInterval.count()); };
  // Text is split at the commas and empty pieces are kept, so "a,,b," gives four elements. Empty
  // text gives an empty list, whereas null or a missing key leaves the list absent. A lone scalar
  // becomes a one-element list, and elements convert as text fields do, so false becomes "0". A
  // nested list fails under its index, as in 'cors.alloworigins[1]'.
  const auto origins = [](const Config& c) { return ListText(c.CORS.AllowOrigins); };
  const WeakCase cases[] = {
      // integers
      {R"({"http":{"port":8080}})", port, "8080", false},
      {R"({"http":{"port":"8080"}})", port, "8080", false},
      {R"({"http":{"port":"0x1F"}})", port, "31", false},
      {R"({"http":{"port":"0o17"}})", port, "15", false},
      {R"({"http":{"port":"017"}})", port, "15", false},
      {R"({"http":{"port":"0b101"}})", port, "5", false},
      {R"({"http":{"port":""}})", port, "0", false},
      {R"({"http":{"port":1.9}})", port, "1", false},
      {R"({"http":{"port":-1.9}})", port, "-1", false},
      {R"({"http":{"port":true}})", port, "1", false},
      {R"({"http":{"port":null}})", port, "0", false},
      {R"({"http":{"port":"abc"}})", port,
       "1 error(s) decoding:\n\n* cannot parse 'http.port' as int: strconv.ParseInt: parsing "
       "\"abc\": invalid syntax",
       true},
      {R"({"http":{"port":"1.5"}})", port, "cannot parse 'http.port' as int", true},
      {R"({"http":{"port":3000000000}})", port,
       "* cannot parse 'http.port', 3000000000 overflows int", true},
      {R"({"http":{"port":[1]}})", port,
       "* 'http.port' expected type 'int', got unconvertible type '[]interface {}'", true},
      {R"({"mongo":{"heartbeatinterval":65535}})", heartbeat, "65535", false},
      {R"({"mongo":{"heartbeatinterval":70000}})", heartbeat,
       "* cannot parse 'mongo.heartbeatinterval', 70000 overflows uint16", true},
      {R"({"mongo":{"heartbeatinterval":"70000"}})", heartbeat,
       "* cannot parse 'mongo.heartbeatinterval' as uint: strconv.ParseUint: parsing \"70000\": "
       "value out of range",
       true},
      {R"({"mongo":{"heartbeatinterval":-1}})", heartbeat,
       "cannot parse 'mongo.heartbeatinterval', -1 overflows uint16", true},
      {R"({"mongo":{"heartbeatinterval":1e300}})", heartbeat, "overflows uint16", true},
      {R"({"mongo":{"poolsize":18446744073709551615}})", pool, "18446744073709551615", false},
      {R"({"mongo":{"poolsize":"18446744073709551615"}})", pool, "18446744073709551615", false},
      {R"({"log":{"rotationsize":"-9223372036854775808"}})", size, "-9223372036854775808", false},
      {R"({"log":{"rotationcount":4294967296}})", count, "overflows uint32", true},
      // flags
      {R"({"printconfig":true})", print, "on", false},
      {R"({"printconfig":"True"})", print, "on", false},
      {R"({"printconfig":"T"})", print, "on", false},
      {R"({"printconfig":"1"})", print, "on", false},
      {R"({"printconfig":"false"})", print, "off", false},
      {R"({"printconfig":""})", print, "off", false},
      {R"({"printconfig":2})", print, "on", false},
      {R"({"printconfig":0.0})", print, "off", false},
      {R"({"printconfig":"yes"})", print,
       "* cannot parse 'printconfig' as bool: strconv.ParseBool: parsing \"yes\": invalid syntax",
       true},
      {R"({"printconfig":{}})", print, "'printconfig' expected type 'bool'", true},
      // text
      {R"({"runmode":"release"})", mode, "release", false},
      {R"({"runmode":12})", mode, "12", false},
      {R"({"runmode":1.5})", mode, "1.5", false},
      {R"({"runmode":true})", mode, "1", false},
      {R"({"runmode":["x"]})", mode, "'runmode' expected type 'string'", true},
      // duration
      {R"({"refreshinterval":"2m"})", interval, "120000000000", false},
      {R"({"refreshinterval":120})", interval, "120", false},
      {R"({"refreshinterval":"1m30s"})", interval, "90000000000", false},
      {R"({"refreshinterval":"-1.5h"})", interval, "-5400000000000", false},
      {R"({"refreshinterval":1.9})", interval, "1", false},
      {R"({"refreshinterval":"120"})", interval,
       "* error decoding 'refreshinterval': time: missing unit in duration \"120\"", true},
      {R"({"refreshinterval":"abc"})", interval,
       "* error decoding 'refreshinterval': time: invalid duration \"abc\"", true},
      // lists
      {R"({"cors":{"alloworigins":["a","b"]}})", origins, "[<a><b>]", false},
      {R"({"cors":{"alloworigins":"http://a,http://b"}})", origins, "[<http://a><http://b>]",
       false},
      {R"({"cors":{"alloworigins":"a,,b,"}})", origins, "[<a><><b><>]", false},
      {R"({"cors":{"alloworigins":""}})", origins, "[]", false},
      {R"({"cors":{"alloworigins":[]}})", origins, "[]", false},
      {R"({"cors":{"alloworigins":5}})", origins, "[<5>]", false},
      {R"({"cors":{"alloworigins":true}})", origins, "[<1>]", false},
      {R"({"cors":{"alloworigins":["a",2,false]}})", origins, "[<a><2><0>]", false},
      {R"({"cors":{"alloworigins":null}})", origins, "absent", false},
      {R"({"cors":{}})", origins, "absent", false},
      {R"({"cors":{"alloworigins":["a",["b"]]}})", origins,
       "'cors.alloworigins[1]' expected type 'string'", true},
      {R"({"cors":{"alloworigins":{"a":1}}})", origins,
       "'cors.alloworigins' expected type '[]string'", true},
      // records
      {R"({"http":5})", port, "* 'http' expected a map, got 'int'", true},
      {R"({"http":null})", port, "0", false},
  };
  for (const WeakCase& c : cases) {
    // Adds the row's JSON to a failure message, as all rows fail at the same source lines.
    SCOPED_TRACE(c.json);
    const Decoded got = DecodeJSON(c.json);
    if (c.fails) {
      // A search, not an equality, so a row may give just the telling part of the message. The
      // field is not looked at in this case.
      EXPECT_NE(got.error.find(c.want), std::string::npos) << got.error;
    } else {
      // Checked besides the field: a zero result such as port "0" would otherwise also pass when
      // decoding had failed.
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(c.field(got.config), c.want);
    }
  }
}

TEST(DecodeTest, RefreshKeysAreReachedAndAbsentOnesStayZero) {
  // Mixes the accepted forms: a duration as text, a plain number, and a number as text ("6").
  const Decoded given = DecodeJSON(R"({"Refresh":{"Lease":"30s","Batch":500,"Width":"6"}})");
  EXPECT_EQ(given.error, "");
  EXPECT_EQ(given.config.Refresh.Lease, 30s);
  EXPECT_EQ(given.config.Refresh.Batch, 500);
  EXPECT_EQ(given.config.Refresh.Width, 6);

  // The range is the task's to check (at start-up and by -t), not the decoder's.
  const Decoded outside = DecodeJSON(R"({"Refresh":{"Width":-1}})");
  EXPECT_EQ(outside.error, "");
  EXPECT_EQ(outside.config.Refresh.Width, -1);
  // With no Refresh table at all, Width keeps the 0 it was declared with.
  EXPECT_EQ(DecodeJSON("{}").config.Refresh.Width, 0);
}

TEST(DecodeTest, KeysMatchFieldNamesInAnyCaseOnly) {
  // The parsers lower-case keys; this checks that every field is reached by its lower-case name
  // and that other spellings are ignored.
  const Decoded got = DecodeJSON(R"({
    "RunMode":"release","PRINTCONFIG":true,"swagger":true,"DB":"iot","RefreshInterval":"30s",
    "CoreAddress":"http://core:8080","refresh_interval":"1h","Unknown":{"x":1},
    "Mongo":{"Addr":"mongodb://h","DBName":"d","PoolSize":10,"HeartbeatInterval":5,"MaxConnIdleTime":6},
    "Log":{"Level":5,"Format":"json","Output":"file","OutputFile":"/var/log/n","MaxAge":7,
           "RotationTime":8,"RotationSize":9,"RotationCount":10,"EnableHook":true,
           "HookLevels":["error"],"Hook":"redis","HookMaxThread":11,"HookMaxBuffer":12},
    "HTTP":{"Host":"0.0.0.0","Port":80,"CertFile":"c","KeyFile":"k","ShutdownTimeout":30,
            "MaxContentLength":1024,"ReadHeaderTimeout":"2s","IdleTimeout":"0","MaxConns":50,
            "UpstreamResponseHeaderTimeout":"1m"},
    "CORS":{"Enable":true,"AllowOrigins":["*"],"AllowMethods":["GET"],"AllowHeaders":["X"],
            "AllowCredentials":true,"MaxAge":600},
    "GZIP":{"Enable":true,"ExcludedExtentions":[".png"],"ExcludedPaths":["/api"]},
    "RateLimiter":{"Enable":true,"Count":100,"RedisDB":1},
    "JWTAuth":{"Enable":true,"SigningMethod":"HS512","SigningKey":"k","Expired":7200,
               "Store":"file","FilePath":"/tmp/j","RedisDB":2,"RedisPrefix":"auth"}})");
  // Stops here on an error, since the field checks below would then run on a partly filled record.
  ASSERT_EQ(got.error, "");
  const Config& c = got.config;
  EXPECT_EQ(c.RunMode, "release");
  EXPECT_TRUE(c.PrintConfig);
  EXPECT_TRUE(c.Swagger);
  EXPECT_EQ(c.DB, "iot");
  EXPECT_EQ(c.RefreshInterval, 30s);  // refresh_interval is not a spelling of the field
  EXPECT_EQ(c.CoreAddress, "http://core:8080");
  EXPECT_EQ(c.Mongo.Addr, "mongodb://h");
  EXPECT_EQ(c.Mongo.DBName, "d");
  EXPECT_EQ(c.Mongo.PoolSize, 10u);
  EXPECT_EQ(c.Mongo.HeartbeatInterval, 5);
  EXPECT_EQ(c.Mongo.MaxConnIdleTime, 6);
  EXPECT_EQ(c.Log.Level, 5);
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.Output, "file");
  EXPECT_EQ(c.Log.OutputFile, "/var/log/n");
  EXPECT_EQ(c.Log.MaxAge, 7);
  EXPECT_EQ(c.Log.RotationTime, 8);
  EXPECT_EQ(c.Log.RotationSize, 9);
  EXPECT_EQ(c.Log.RotationCount, 10u);
  EXPECT_TRUE(c.Log.EnableHook);
  EXPECT_EQ(c.Log.HookLevels, std::vector<std::string>{"error"});
  EXPECT_EQ(c.Log.Hook, "redis");
  EXPECT_EQ(c.Log.HookMaxThread, 11);
  EXPECT_EQ(c.Log.HookMaxBuffer, 12);
  EXPECT_EQ(c.HTTP.Host, "0.0.0.0");
  EXPECT_EQ(c.HTTP.Port, 80);
  EXPECT_EQ(c.HTTP.CertFile, "c");
  EXPECT_EQ(c.HTTP.KeyFile, "k");
  EXPECT_EQ(c.HTTP.ShutdownTimeout, 30);
  EXPECT_EQ(c.HTTP.MaxContentLength, 1024);
  EXPECT_EQ(c.HTTP.MaxLoggerLength, 0);  // absent: zero, not the 4096 of the declaration's tag
  // The bounds: given ones (0 turns one off), absent ones keep their defaults.
  EXPECT_EQ(c.HTTP.ReadHeaderTimeout, 2s);
  // Given as the text "0": zero is accepted without a unit, unlike "120" in the table of weak
  // conversions.
  EXPECT_EQ(c.HTTP.IdleTimeout, 0s);
  EXPECT_EQ(c.HTTP.MaxConns, 50);
  EXPECT_EQ(c.HTTP.UpstreamResponseHeaderTimeout, 1min);
  EXPECT_EQ(c.HTTP.ReadTimeout, 30s);
  EXPECT_EQ(c.HTTP.WriteTimeout, 30s);
  EXPECT_EQ(c.HTTP.TLSHandshakeTimeout, 10s);
  EXPECT_EQ(c.HTTP.UpstreamConnectTimeout, 30s);
  EXPECT_TRUE(c.CORS.Enable);
  EXPECT_EQ(c.CORS.AllowOrigins, std::vector<std::string>{"*"});
  EXPECT_EQ(c.CORS.AllowMethods, std::vector<std::string>{"GET"});
  EXPECT_EQ(c.CORS.AllowHeaders, std::vector<std::string>{"X"});
  EXPECT_TRUE(c.CORS.AllowCredentials);
  EXPECT_EQ(c.CORS.MaxAge, 600);
  EXPECT_TRUE(c.GZIP.Enable);
  EXPECT_EQ(c.GZIP.ExcludedExtentions, std::vector<std::string>{".png"});
  EXPECT_EQ(c.GZIP.ExcludedPaths, std::vector<std::string>{"/api"});
  EXPECT_TRUE(c.RateLimiter.Enable);
  EXPECT_EQ(c.RateLimiter.Count, 100);
  EXPECT_EQ(c.RateLimiter.RedisDB, 1);
  EXPECT_TRUE(c.JWTAuth.Enable);
  EXPECT_EQ(c.JWTAuth.SigningMethod, "HS512");
  EXPECT_EQ(c.JWTAuth.SigningKey, "k");
  EXPECT_EQ(c.JWTAuth.Expired, 7200);
  EXPECT_EQ(c.JWTAuth.Store, "file");
  EXPECT_EQ(c.JWTAuth.FilePath, "/tmp/j");
  EXPECT_EQ(c.JWTAuth.RedisDB, 2);
  EXPECT_EQ(c.JWTAuth.RedisPrefix, "auth");
}

TEST(DecodeTest, AllFieldErrorsAreReportedSorted) {
  // The file has http, cors, swagger and Decode visits swagger, http, cors; the expected text
  // follows neither, being sorted by message. One bad field also does not hide the others.
  const Decoded got = DecodeJSON(R"({"http":{"port":"x"},"cors":{"maxage":"y"},"swagger":"z"})");
  EXPECT_EQ(got.error,
            "3 error(s) decoding:\n\n"
            "* cannot parse 'cors.maxage' as int: strconv.ParseInt: parsing \"y\": invalid syntax\n"
            "* cannot parse 'http.port' as int: strconv.ParseInt: parsing \"x\": invalid syntax\n"
            "* cannot parse 'swagger' as bool: strconv.ParseBool: parsing \"z\": invalid syntax");
}

// A set of environment variables held in a map, which also records the names it was asked for, in
// order.
class FakeEnv {
 public:
  explicit FakeEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  // The returned function keeps a pointer to this object, so the FakeEnv has to outlive it and
  // stay where it is.
  svc::config::EnvLookup Lookup() {
    return [this](const std::string& name) -> std::optional<std::string> {
      // Recorded before the search, so names that are not set are listed as well.
      asked_.push_back(name);
      const auto it = vars_.find(name);
      // An unset variable gives nullopt and one set to "" gives empty text, which lets the tests
      // tell the two apart.
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
  }
  const std::vector<std::string>& asked() const { return asked_; }

 private:
  std::map<std::string, std::string> vars_;
  std::vector<std::string> asked_;
};

// An override needs three things: the key is in the file, the variable is named by the upper-case
// dotted path, and its value is not empty. With only a host in the file, HTTP.PORT=9090 leaves the
// port at 0.
TEST(ApplyEnvTest, OnlyKeysPresentInTheFileAndOnlyNonEmptyValues) {
  struct Case {
    const char* name;
    const char* json;
    std::map<std::string, std::string> env;
    std::function<std::string(const Config&)> field;
    const char* want;
  } cases[] = {
      {"present key is overridden",
       R"({"http":{"port":8080}})",
       {{"HTTP.PORT", "9090"}},
       [](const Config& c) { return Int(c.HTTP.Port); },
       "9090"},
      {"absent key is never read",
       R"({"http":{"host":"h"}})",
       {{"HTTP.PORT", "9090"}},
       [](const Config& c) { return Int(c.HTTP.Port); },
       "0"},
      {"empty variable does not override",
       R"({"http":{"port":8080}})",
       {{"HTTP.PORT", ""}},
       [](const Config& c) { return Int(c.HTTP.Port); },
       "8080"},
      {"lower-case name does not match",
       R"({"http":{"port":8080}})",
       {{"http.port", "1"}},
       [](const Config& c) { return Int(c.HTTP.Port); },
       "8080"},
      {"top-level key",
       R"({"RefreshInterval":"1s"})",
       {{"REFRESHINTERVAL", "2m"}},
       [](const Config& c) { return Int(c.RefreshInterval.count()); },
       "120000000000"},
      {"null in the file still counts as present",
       R"({"runmode":null})",
       {{"RUNMODE", "release"}},
       [](const Config& c) { return c.RunMode; },
       "release"},
      {"a list is replaced by split text",
       R"({"cors":{"alloworigins":["x"]}})",
       {{"CORS.ALLOWORIGINS", "http://a,http://b"}},
       [](const Config& c) { return ListText(c.CORS.AllowOrigins); },
       "[<http://a><http://b>]"},
      {"a flag from text",
       R"({"printconfig":false})",
       {{"PRINTCONFIG", "true"}},
       [](const Config& c) { return Flag(c.PrintConfig); },
       "on"},
      {"a table is not a value",
       R"({"mongo":{"addr":"a"}})",
       {{"MONGO", "x"}},
       [](const Config& c) { return c.Mongo.Addr; },
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc::errors::Result<svc::config::Table> parsed = svc::config::ParseJSON(c.json);
    ASSERT_TRUE(parsed.ok());
    FakeEnv env(c.env);
    svc::config::ApplyEnv(parsed.value(), env.Lookup());
    Config config;
    const svc::errors::Error error = Decode(parsed.value(), config);
    // The message after << is evaluated only when the assertion fails, so a null error is not
    // dereferenced.
    ASSERT_EQ(error, nullptr) << error->Error();
    EXPECT_EQ(c.field(config), c.want);
  }
}

// The variables are left empty on purpose of the check: what counts is the names requested, not
// their values.
TEST(ApplyEnvTest, LooksUpEveryLeafByItsUpperCaseDottedPath) {
  svc::errors::Result<svc::config::Table> parsed =
      svc::config::ParseJSON(R"({"Mongo":{"Addr":"a","PoolSize":1},"DB":"x","CORS":{}})");
  ASSERT_TRUE(parsed.ok());
  FakeEnv env(std::map<std::string, std::string>{});
  svc::config::ApplyEnv(parsed.value(), env.Lookup());
  // Sorted by key rather than in file order, where Mongo comes before DB. The empty CORS table has
  // no leaf and causes no lookup, and neither does the MONGO table itself.
  EXPECT_EQ(env.asked(), (std::vector<std::string>{"DB", "MONGO.ADDR", "MONGO.POOLSIZE"}));
}

// The file's 8080 is valid, so the error can come only from the override "abc", yet it names the
// field by its path in the file.
TEST(ApplyEnvTest, AnOverrideThatCannotConvertNamesTheField) {
  svc::errors::Result<svc::config::Table> parsed =
      svc::config::ParseJSON(R"({"http":{"port":8080}})");
  FakeEnv env(std::map<std::string, std::string>{{"HTTP.PORT", "abc"}});
  svc::config::ApplyEnv(parsed.value(), env.Lookup());
  Config config;
  const svc::errors::Error error = Decode(parsed.value(), config);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->Error().find("'http.port'"), std::string::npos);
}

}  // namespace
}  // namespace app::config
