/*
 * Decides once per process whether tests use the server named by the environment or a FerretDB
 * child process, and looks after it until the program ends. Uri leads through Start to Spawn,
 * which forks the server and pings it until it answers; Stop ends the process but keeps port and
 * directory, so a restart finds the same data at the same address. All of this shares one State,
 * where a pid above zero means a child was started and not yet reaped. GoogleTest calls TearDown
 * after the tests, and the destructor of State covers programs that skip it.
 */
#include "tests/support/test_database.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "service/document/bson_convert.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Spawn's timeout message spells out 30s as text, so change both together.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// Everything the process knows about its test server.
struct State {
  bool resolved = false;       // external/self-started decided
  std::string external_uri;    // set when NIMBREL_TEST_MONGO_URI is
  std::string database_name;   // unique per run
  bool database_used = false;  // Uri() was handed out at least once
  int port = 0;                // self-started: the listen port, kept across restarts
  std::string data_dir;        // self-started: the SQLite directory and the server's log
  pid_t pid = -1;              // self-started: the running server, -1 when stopped
  bool torn_down = false;

  // Last resort for programs that end without running the environment's tear-down.
  ~State() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!data_dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(data_dir, ignored);
    }
  }
};

State& TheState() {
  static State state;
  return state;
}

void EnsureDriver() {
  static const bool initialised = [] {
    mongoc_init();
    std::atexit(mongoc_cleanup);
    return true;
  }();
  (void)initialised;
}

std::string RandomHex(int digits) {
  std::random_device device;
  std::uniform_int_distribution<int> nibble(0, 15);
  std::string text;
  for (int i = 0; i < digits; ++i) text.push_back("0123456789abcdef"[nibble(device)]);
  return text;
}

// Later calls keep the first decision, so changing the variable afterwards has no effect. An empty
// variable counts as unset.
void Resolve() {
  State& state = TheState();
  if (state.resolved) return;
  const char* uri = std::getenv(TestDatabase::kUriVariable);
  if (uri != nullptr && *uri != '\0') state.external_uri = uri;
  // The process id alone can repeat across runs, or across machines sharing an external server,
  // hence the random part, for example nimbrel_test_4711_9f03ac1e.
  state.database_name = "nimbrel_test_" + std::to_string(::getpid()) + "_" + RandomHex(8);
  state.resolved = true;
}

std::string SelfStartedUri(int port) { return "mongodb://127.0.0.1:" + std::to_string(port) + "/"; }

// Sends {ping: 1}; returns an empty text on success, else the driver's error.
std::string Ping(const std::string& uri_text) {
  EnsureDriver();
  bson_error_t error{};
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  if (uri == nullptr) return error.message;
  // Short timeouts keep an attempt against a server that is not up yet brief, so Spawn soon gets
  // back to checking whether the child has exited.
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 1000);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 1000);
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  if (client == nullptr) return error.message;
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  const svc::document::OwnedBson command(BCON_NEW("ping", BCON_INT32(1)));
  const bool ok =
      mongoc_client_command_simple(client, "admin", command.get(), nullptr, nullptr, &error);
  mongoc_client_destroy(client);
  return ok ? std::string() : std::string(error.message);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The environment variable wins without a check that the file is executable; a wrong path shows up
// when exec fails and the child exits with 127.
std::string FerretDBBinary() {
  if (const char* path = std::getenv("NIMBREL_FERRETDB"); path != nullptr && *path != '\0') {
    return path;
  }
#ifdef NIMBREL_FERRETDB_BIN
  if (::access(NIMBREL_FERRETDB_BIN, X_OK) == 0) return NIMBREL_FERRETDB_BIN;
#endif
  return "ferretdb";  // looked up in PATH
}

// True when the server process has exited (and reaps it).
bool Exited(pid_t pid) {
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child still runs. Once this returns true the pid may
  // be reused by the system, so callers reset state.pid.
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

void Spawn(State& state) {
  const std::string binary = FerretDBBinary();
  const std::string log_path = state.data_dir + "/ferretdb.log";
  std::vector<std::string> args = {
      binary,
      "--handler=sqlite",
      "--sqlite-url=file:" + state.data_dir + "/",
      "--state-dir=" + state.data_dir,
      "--listen-addr=127.0.0.1:" + std::to_string(state.port),
      "--debug-addr=127.0.0.1:0",
      "--telemetry=disable",
      "--log-level=error",
  };
  // Built before fork, since allocating in the child is not async-signal-safe. The pointers refer
  // to the strings in args, which must not change until exec.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // O_APPEND keeps earlier output across restarts. O_CLOEXEC closes this descriptor at exec, while
  // the dup2 copies on stdout and stderr stay open.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) throw std::runtime_error("test database: cannot open " + log_path);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    throw std::runtime_error("test database: fork failed");
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec. The server dies with the test program,
    // also when the program crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; a changed parent id
    // reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(log_fd);
  // Recorded before waiting, so Stop and ~State can end a server that does not answer.
  state.pid = pid;

  const auto deadline = Clock::now() + kStartTimeout;
  std::string last_error;
  while (Clock::now() < deadline) {
    // Checked before each ping, so a child that dies at start-up is reported with its log right
    // away instead of after the full timeout.
    if (Exited(pid)) {
      state.pid = -1;
      throw std::runtime_error("test database: FerretDB (" + binary + ") exited at start-up: " +
                               ReadFile(log_path) + " (run scripts/setup to build it)");
    }
    last_error = Ping(SelfStartedUri(state.port));
    if (last_error.empty()) return;
    std::this_thread::sleep_for(kPollInterval);
  }
  TestDatabase::Stop();
  throw std::runtime_error("test database: FerretDB did not answer within 30s: " + last_error +
                           "; log: " + ReadFile(log_path));
}

void DropDatabase(const std::string& uri_text, const std::string& name) {
  EnsureDriver();
  bson_error_t error{};
  mongoc_client_t* client = mongoc_client_new(uri_text.c_str());
  if (client == nullptr) return;
  mongoc_database_t* database = mongoc_client_get_database(client, name.c_str());
  // A failed drop is only printed, so it does not become an exception during tear-down.
  if (!mongoc_database_drop_with_opts(database, nullptr, &error)) {
    std::fprintf(stderr, "test database: dropping %s failed: %s\n", name.c_str(), error.message);
  }
  mongoc_database_destroy(database);
  mongoc_client_destroy(client);
}

// Hooks TestDatabase into GoogleTest, which owns the registered object and calls TearDown after
// the last test.
class FerretDBEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { TestDatabase::TearDown(); }
};

// Registered when this file is linked in, i.e. by every test program that uses TestDatabase.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new FerretDBEnvironment);

}  // namespace

std::string TestDatabase::Uri() {
  Resolve();
  State& state = TheState();
  state.database_used = true;
  if (!state.external_uri.empty()) return state.external_uri;
  Start();
  return SelfStartedUri(state.port);
}

std::string TestDatabase::UriWith(const std::string& options) {
  std::string uri = Uri();
  if (uri.find('?') != std::string::npos) return uri + "&" + options;
  const std::size_t hosts = uri.find("://");
  const std::size_t path = uri.find('/', hosts == std::string::npos ? 0 : hosts + 3);
  return uri + (path == std::string::npos ? "/?" : "?") + options;
}

std::string TestDatabase::DatabaseName() {
  Resolve();
  return TheState().database_name;
}

bool TestDatabase::SelfStarted() {
  Resolve();
  return TheState().external_uri.empty();
}

void TestDatabase::Start() {
  Resolve();
  State& state = TheState();
  if (!state.external_uri.empty() || state.pid > 0) return;
  if (state.data_dir.empty()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nimbrel-ferretdb-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("test database: cannot create a temporary directory");
    }
    state.data_dir = pattern;
  }
  // Chosen only the first time; restarts reuse it, so connection strings already handed out stay
  // valid.
  if (state.port == 0) state.port = FreePort();
  // Lets a later TearDown clean up a server that was started again after an earlier tear-down.
  state.torn_down = false;
  Spawn(state);
}

void TestDatabase::Stop() {
  Resolve();
  State& state = TheState();
  if (!state.external_uri.empty()) {
    throw std::runtime_error("test database: an external server cannot be stopped");
  }
  if (state.pid <= 0) return;
  ::kill(state.pid, SIGTERM);
  const auto deadline = Clock::now() + kStopTimeout;
  while (Clock::now() < deadline) {
    if (Exited(state.pid)) {
      state.pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(state.pid, SIGKILL);
  ::waitpid(state.pid, nullptr, 0);
  state.pid = -1;
}

void TestDatabase::TearDown() {
  State& state = TheState();
  if (!state.resolved || state.torn_down) return;
  state.torn_down = true;
  if (!state.external_uri.empty()) {
    // If Uri was not called, no test was given the external address through it, so there is no
    // database to drop.
    if (state.database_used) DropDatabase(state.external_uri, state.database_name);
    return;
  }
  Stop();
  if (!state.data_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(state.data_dir, ignored);
    // An empty data_dir makes a later Start create a fresh directory and leaves ~State nothing to
    // remove.
    state.data_dir.clear();
  }
}

namespace {

// A socket bound to a free 127.0.0.1 port; the port through port_out.
int BindFreePort(int& port_out) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("test database: socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port, which getsockname then reports.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("test database: cannot find a free port");
  }
  port_out = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int TestDatabase::FreePort() {
  int port = 0;
  ::close(BindFreePort(port));
  return port;
}

ClosedPort::ClosedPort() { fd_ = BindFreePort(port_); }

ClosedPort::~ClosedPort() { ::close(fd_); }

}  // namespace testsupport
