// The MongoDB-protocol server of a test program: one FerretDB per process, started on first use on
// a free 127.0.0.1 port over a temporary SQLite directory, or the external server named by
// NIMBREL_TEST_MONGO_URI. Tests get a database name unique to the run; at the end of the program
// the database is dropped (external server) or the server is stopped and its directory removed
// (self-started). Not thread-safe: call it from the test thread. Failing to start throws
// std::runtime_error (GoogleTest reports it as the test's failure).
#pragma once

#include <string>

namespace testsupport {

class TestDatabase {
 public:
  // Environment variable naming an external server; when set, nothing is started.
  static constexpr const char* kUriVariable = "NIMBREL_TEST_MONGO_URI";

  // The connection string of the test server. Starts the server on first use and again after
  // Stop(); waits until it answers a ping.
  [[nodiscard]] static std::string Uri();

  // Uri() with connection options added ("serverSelectionTimeoutMS=1000&..."), whatever options
  // and path the connection string already has.
  [[nodiscard]] static std::string UriWith(const std::string& options);

  // A database name unique to this run of the program.
  [[nodiscard]] static std::string DatabaseName();

  // True unless NIMBREL_TEST_MONGO_URI is set: only then can tests stop and restart the server.
  [[nodiscard]] static bool SelfStarted();

  // Stops the self-started server (SIGTERM, SIGKILL after a few seconds) and waits for it to exit.
  // Its data stays; the next Uri() or Start() starts it again on the same port. Throws when the
  // server is external.
  static void Stop();

  // Starts the self-started server when it is not running and waits until it answers.
  static void Start();

  // Drops the run's database (external) or stops the server and removes its directory
  // (self-started). Runs automatically when the test program ends; safe to call twice.
  static void TearDown();

  // A 127.0.0.1 port where nothing listens at the time of the call (another process may take it
  // afterwards: use ClosedPort for a port that must stay closed).
  [[nodiscard]] static int FreePort();
};

// A 127.0.0.1 port bound but never listening, held until destruction: connecting to it is refused,
// and no other process can start listening on it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ~ClosedPort();

  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testsupport

// Skips the current test unless the test server was started by this process (it stops it).
#define SKIP_UNLESS_SELF_STARTED_DATABASE()                                            \
  do {                                                                                 \
    if (!::testsupport::TestDatabase::SelfStarted()) {                                 \
      GTEST_SKIP() << "needs a self-started test server (NIMBREL_TEST_MONGO_URI set)"; \
    }                                                                                  \
  } while (0)
