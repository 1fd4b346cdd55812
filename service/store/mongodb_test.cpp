/*
 * Exercises making, using and ending a store client, against the server that TestDatabase names, a
 * closed local port, or addresses that cannot be used. The client tests share one path: fill
 * config::Mongo, call NewMongoDB, split the result into client and clean-up, use the client or
 * take leases, then run the clean-up by hand. The tests of failed creation compare
 * detail::LivePools() before and after the call, so nothing else may open or release a pool
 * meanwhile. The URI test only parses and reads options back, so it needs no server.
 */
#include "service/store/mongodb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "service/document/bson_convert.h"
#include "service/logger/logger.h"
#include "service/store/driver.h"
#include "tests/support/test_database.h"

namespace svc::store {
namespace {

using testsupport::TestDatabase;

// The size PoolLimit gives for 0 and for sizes beyond the driver's range, expected as maxPoolSize
// in the URI table.
constexpr std::int32_t kNoLimit = std::numeric_limits<std::int32_t>::max();

TEST(NewMongoDBTest, ConnectsAndTheCleanUpDisconnects) {
  config::Mongo settings;
  settings.Addr = TestDatabase::Uri();
  // Plays no part in the result: the collection below is reached through Database("db") and
  // reports "db".
  settings.DBName = "ignored";
  auto made = NewMongoDB(settings);
  ASSERT_TRUE(made.ok()) << made.error()->Error();
  auto [client, cleanup] = std::move(made).value();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(cleanup);
  EXPECT_EQ(client->Ping(), nullptr);

  // Taken before the clean-up, to show that a collection handle made earlier also reports the
  // disconnect.
  Collection collection = client->Database("db").Collection("col");
  EXPECT_EQ(collection.DatabaseName(), "db");
  EXPECT_EQ(collection.Name(), "col");

  cleanup();
  // The test still holds its shared_ptr, so the client object outlives the disconnect and answers
  // with an error.
  EXPECT_FALSE(client->Connected());
  errors::Error ping = client->Ping();
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->Error(), "client is disconnected");
  CollectionLease lease;
  errors::Error acquire = collection.Acquire(lease);
  ASSERT_NE(acquire, nullptr);
  EXPECT_EQ(acquire->Error(), "client is disconnected");
  cleanup();  // a second call changes nothing
}

// Each address is refused while the connection string is read, so no server is involved. The cause
// is a fragment of the driver's message and may stand anywhere after the prefix.
TEST(NewMongoDBTest, UnusableConnectionStringsGiveTheCreationError) {
  struct Case {
    const char* name;
    const char* addr;
    const char* cause;
  } const cases[] = {
      {"no host", "mongodb://", "Invalid host string in URI"},
      {"empty", "", "Invalid URI Schema"},
      {"other scheme", "notmongo://x", "Invalid URI Schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Mongo settings;
    settings.Addr = c.addr;
    // Counted anew for each row, so that a pool left behind is reported under the row that caused
    // it.
    const int pools_before = detail::LivePools();
    auto made = NewMongoDB(settings);
    ASSERT_FALSE(made.ok());
    const std::string text = made.error()->Error();
    // rfind with position 0 can match at the start only, so 0 means that the text begins with the
    // prefix; otherwise the result is npos.
    EXPECT_EQ(text.rfind("创建Mongo客户端错误: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_EQ(detail::LivePools(), pools_before) << "no pool is left behind";
  }
}

// Nobody can disconnect a client that is not returned: the failed ping releases its pool itself.
TEST(NewMongoDBTest, PingFailureAfterTheSelectionTimeOutReleasesThePool) {
  // Nothing answers at this port, so the settings pass as usable and NewMongoDB fails at the ping.
  testsupport::ClosedPort closed;
  config::Mongo settings;
  // Without this option the driver's default selection wait of 30 seconds would overrun the 10
  // second bound below.
  settings.Addr =
      "mongodb://127.0.0.1:" + std::to_string(closed.port()) + "/?serverSelectionTimeoutMS=1000";
  const int pools_before = detail::LivePools();
  const auto start = std::chrono::steady_clock::now();
  auto made = NewMongoDB(settings);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(made.ok());
  const std::string text = made.error()->Error();
  EXPECT_EQ(text.rfind("Mongo客户端Ping错误: ", 0), 0u) << text;
  EXPECT_NE(text.find("No suitable servers found"), std::string::npos) << text;
  // Shows that the driver kept trying for about the whole second and did not give up at the first
  // refused connection; 900 leaves some slack below 1000.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_EQ(detail::LivePools(), pools_before) << "the ping's pool is released";
}

// The configuration check tells FerretDB apart by the member only it gives in "buildInfo".
TEST(AskServerInfoTest, TheServerSaysWhatItIs) {
  config::Mongo settings;
  settings.Addr = TestDatabase::Uri();
  errors::Result<ServerInfo> info = AskServerInfo(settings, std::chrono::seconds(10));
  ASSERT_TRUE(info.ok()) << info.error()->Error();
  EXPECT_FALSE(info->version.empty());
  // A server for which SelfStarted() is false may leave the FerretDB member empty, so the leading
  // "v" is demanded only here.
  if (TestDatabase::SelfStarted()) {
    EXPECT_EQ(info->ferretdb_version.rfind("v", 0), 0u);
  }
}

// The shorter of the two waits must win. The first row would break the 10 second bound if the
// driver's 30 second default applied, the second if the 30 second argument beat the 300 ms in the
// address.
TEST(AskServerInfoTest, WaitsNoLongerThanTheTimeoutOrTheAddress) {
  testsupport::ClosedPort closed;
  const std::string addr = "mongodb://127.0.0.1:" + std::to_string(closed.port()) + "/";
  struct Case {
    const char* name;
    std::string addr;
    std::chrono::milliseconds timeout;
  } const cases[] = {
      {"the timeout", addr, std::chrono::milliseconds(500)},
      {"the address's shorter wait", addr + "?serverSelectionTimeoutMS=300",
       std::chrono::seconds(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Mongo settings;
    settings.Addr = c.addr;
    const auto start = std::chrono::steady_clock::now();
    errors::Result<ServerInfo> info = AskServerInfo(settings, c.timeout);
    ASSERT_FALSE(info.ok());
    EXPECT_NE(info.error()->Error().find("No suitable servers found"), std::string::npos)
        << info.error()->Error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  // An unusable address must give the creation prefix, not the driver's selection error.
  config::Mongo unusable;
  unusable.Addr = "mongodb://";
  errors::Result<ServerInfo> info = AskServerInfo(unusable, std::chrono::seconds(1));
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error()->Error().rfind("创建Mongo客户端错误: ", 0), 0u);
}

// The three pool settings always replace what the connection string says, 0 included.
TEST(MongoURITest, SettingsOverrideTheConnectionString) {
  // Heartbeat and idle time are set in seconds and reach the driver in milliseconds: 1 gives 1000,
  // 30 gives 30000, and 65535 gives 65535000, which still fits an int32. A heartbeat of 0 gives
  // 10000, while an idle time of 0 stays 0.
  struct Case {
    const char* name;
    std::uint64_t pool_size;
    std::uint16_t heartbeat;
    std::uint16_t idle;
    std::int32_t want_pool;
    std::int32_t want_heartbeat_ms;
    std::int32_t want_idle_ms;
  } const cases[] = {
      {"zeros: no pool limit, default heartbeat, no idle limit", 0, 0, 0, kNoLimit, 10000, 0},
      {"small values", 3, 1, 30, 3, 1000, 30000},
      {"largest values", 1ull << 40, 65535, 65535, kNoLimit, 65535000, 65535000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Mongo settings;
    // 5, 2000 and 7000 differ from the values wanted in the rows, so an option surviving from the
    // string fails the check. The host is never resolved, since the URI is only parsed.
    settings.Addr = "mongodb://h/?maxPoolSize=5&heartbeatFrequencyMS=2000&maxIdleTimeMS=7000";
    settings.PoolSize = c.pool_size;
    settings.HeartbeatInterval = c.heartbeat;
    settings.MaxConnIdleTime = c.idle;
    errors::Result<detail::URI> uri = detail::MongoURI(settings);
    ASSERT_TRUE(uri.ok()) << uri.error()->Error();
    ASSERT_NE(*uri, nullptr);
    // The options belong to the URI, so uri must outlive this pointer.
    const bson_t* options = mongoc_uri_get_options(uri->get());
    // The search ignores case because the driver keeps option names in lower case. A missing
    // option gives -1, which no row wants.
    auto option = [options](const char* key) {
      bson_iter_t iter;
      return bson_iter_init_find_case(&iter, options, key) ? bson_iter_int32(&iter) : -1;
    };
    EXPECT_EQ(option(MONGOC_URI_MAXPOOLSIZE), c.want_pool);
    EXPECT_EQ(option(MONGOC_URI_HEARTBEATFREQUENCYMS), c.want_heartbeat_ms);
    EXPECT_EQ(option(MONGOC_URI_MAXIDLETIMEMS), c.want_idle_ms);
  }
}

// Acquires n leases at once on another thread; true when that finished within the time-out.
bool AcquireConcurrently(const std::shared_ptr<Client>& client, int n,
                         std::chrono::milliseconds timeout) {
  // The vector keeps the leases taken so far, so that n driver clients are held together; dropping
  // each lease in the loop would let one client serve them in turn.
  auto leases = std::make_shared<std::vector<Lease>>();
  auto done = std::async(std::launch::async, [client, n, leases] {
    for (int i = 0; i < n; ++i) {
      Lease lease;
      if (client->Acquire(lease) != nullptr) return;
      leases->push_back(std::move(lease));
    }
  });
  const bool ready = done.wait_for(timeout) == std::future_status::ready;
  if (!ready) ADD_FAILURE() << "acquiring " << n << " leases did not finish";
  return ready;
}

TEST(ClientTest, PoolSizeZeroMeansNoLimit) {
  config::Mongo settings;
  settings.Addr = TestDatabase::Uri();
  settings.PoolSize = 0;
  auto made = NewMongoDB(settings);
  ASSERT_TRUE(made.ok()) << made.error()->Error();
  auto [client, cleanup] = std::move(made).value();
  // The driver itself would clamp a pool of size 0 to one client: the second lease would wait.
  EXPECT_TRUE(AcquireConcurrently(client, 4, std::chrono::seconds(10)));
  cleanup();
}

// With one driver client in the pool the second Acquire has to block until the first lease ends,
// and must then succeed.
TEST(ClientTest, PoolSizeLimitsConcurrentLeases) {
  config::Mongo settings;
  settings.Addr = TestDatabase::Uri();
  settings.PoolSize = 1;
  auto made = NewMongoDB(settings);
  ASSERT_TRUE(made.ok()) << made.error()->Error();
  auto [client, cleanup] = std::move(made).value();
  // On the heap so that reset() can end the lease in the middle of the test.
  auto held = std::make_unique<Lease>();
  ASSERT_EQ(client->Acquire(*held), nullptr);
  // The init capture is needed because C++17 does not let a lambda capture a structured binding by
  // its plain name; the copy also keeps the client alive on the other thread.
  auto second = std::async(std::launch::async, [client = client] {
    Lease lease;
    return client->Acquire(lease);
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  held.reset();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), nullptr);
  cleanup();
}

// Disconnecting while an operation holds a driver client must not pull the pool from under it.
TEST(ClientTest, DisconnectLetsTheOperationInFlightFinish) {
  config::Mongo settings;
  settings.Addr = TestDatabase::Uri();
  auto made = NewMongoDB(settings);
  ASSERT_TRUE(made.ok()) << made.error()->Error();
  auto [client, cleanup] = std::move(made).value();
  Lease in_flight;
  ASSERT_EQ(client->Acquire(in_flight), nullptr);

  cleanup();
  Lease later;
  // New leases are refused right after the clean-up, although the pool still exists for in_flight.
  ASSERT_NE(client->Acquire(later), nullptr);

  // Sent through the leased driver client itself, since client->Ping() would only report the
  // disconnect.
  const document::OwnedBson ping(BCON_NEW("ping", BCON_INT32(1)));
  bson_error_t error{};
  EXPECT_TRUE(
      mongoc_client_command_simple(in_flight.get(), "admin", ping.get(), nullptr, nullptr, &error))
      << error.message;
  in_flight = Lease();  // the last holder releases the pool here
}

// Captures the shared logger's lines.
class CapturedLog : public logger::Output {
 public:
  // The line is copied because a string_view owns no text. The lock is needed because a pooled
  // driver client also has background threads that may log.
  bool Write(std::string_view line, std::string&) override {
    std::lock_guard lock(mutex_);
    text_.append(line);
    return true;
  }
  // Returns a copy made under the lock, so the caller can search it while further lines arrive.
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// The logger's output and level are shared by the process. They are set before NewMongoDB, which
// provokes the warning, and put back before the first ASSERT, since a failing ASSERT leaves the
// test and later tests would inherit the captured output.
TEST(DriverLogTest, DriverWarningsGoToTheLoggerAtDebugLevel) {
  auto captured = std::make_shared<CapturedLog>();
  logger::SetOutput(captured);
  logger::SetLevel(logger::kDebug);
  config::Mongo settings;
  // The driver warns about an option it does not know but still accepts the address, so the
  // connection succeeds.
  settings.Addr = TestDatabase::UriWith("notAnOptionOfTheDriver=1");
  auto made = NewMongoDB(settings);
  logger::SetOutput(logger::Stderr());
  logger::SetLevel(logger::kInfo);
  ASSERT_TRUE(made.ok()) << made.error()->Error();
  made->cleanup();
  const std::string text = captured->Text();
  // Lower case, because the driver lowers option names before it reports them.
  EXPECT_NE(text.find("notanoptionofthedriver"), std::string::npos) << text;
  EXPECT_NE(text.find("debug"), std::string::npos) << text;
}

}  // namespace
}  // namespace svc::store
