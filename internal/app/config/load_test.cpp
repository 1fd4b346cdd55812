/*
 * Runs Load and MustLoad against real files in a temporary directory that serves as the working
 * directory, so relative paths resolve there. Most of the search and format rules sit in one table
 * of cases; the remaining tests cover a file that cannot be opened, a decode failure, the fatal
 * text and overrides from the environment. Load is called in the test process and its Result
 * inspected. MustLoad ends the process on failure and fills process-wide state, so it runs only in
 * child processes.
 */
#include "internal/app/config/load.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace app::config {
namespace {

namespace fs = std::filesystem;

// A temporary directory that is also the working directory for the test's duration.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved first, because TearDown must leave the temporary directory before removing it.
    previous_ = fs::current_path();
    // A writable array and not a string literal: mkdtemp replaces the X characters in place, and
    // the name is read back from it below.
    char pattern[] = "/tmp/nimbrel-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Symbolic links are resolved so that root_ matches the paths in the error texts even where
    // /tmp is itself a link.
    root_ = fs::canonical(pattern);
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    // The overload with an error code does not throw on a failed removal, so a clean-up problem
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void Write(const std::string& relative, const std::string& content) {
    const fs::path path = root_ / relative;
    // The parent directories come first, since ofstream creates a file but no directory.
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before Load reads it.
    std::ofstream(path) << content;
  }

  // The text with every "{tmp}" replaced by the temporary directory.
  std::string InTmp(std::string text) const {
    // Searches from the start after each replacement; this ends because root_ does not itself
    // contain the placeholder.
    for (std::size_t at; (at = text.find("{tmp}")) != std::string::npos;) {
      text.replace(at, 5, root_.string());
    }
    return text;
  }

  fs::path root_;
  fs::path previous_;
};

// Stands in for the process environment, so a variable set on the test machine cannot change a
// result.
std::optional<std::string> NoEnv(const std::string&) { return std::nullopt; }

svc::config::FailureKind KindOf(const svc::errors::Result<Config>& result) {
  const auto load = svc::errors::As<svc::config::LoadError>(result.error());
  // EXPECT and not ASSERT, as ASSERT cannot be used in a function that returns a value. The
  // fallback below equals what many tests want, so this check is what reports an error of the
  // wrong type.
  EXPECT_NE(load, nullptr) << "not a load error";
  return load ? load->kind() : svc::config::FailureKind::kConfigFile;
}

struct SearchCase {
  const char* name;
  // Path below the temporary directory, mapped to the file's content.
  std::map<std::string, std::string> files;
  std::vector<std::string> paths;
  // Rows that expect an error put 0 here, and it is not read.
  int want_port;      // when the load succeeds
  const char* error;  // the full error text ({tmp} = the temporary directory), "" for success
};

// The paths give directories, a name and a type; the file is found by name, but parsed as the
// type. With ./a/one.json and ./a/two.yaml the last path decides: the name is two, the type yaml,
// so a/two.json is found and read as YAML. Directories are made absolute, normalised and kept
// once: ./a, b, ./a/../a and {tmp}/b leave {tmp}/a and {tmp}/b.
TEST_F(LoadTest, FindsTheFileByNameAndParsesItByType) {
  const SearchCase cases[] = {
      {"only app.yaml", {{"conf/app.yaml", "http:\n  port: 1\n"}}, {"./conf/app.yaml"}, 1, ""},
      {"absolute path", {{"conf/app.yaml", "http:\n  port: 1\n"}}, {"{tmp}/conf/app.yaml"}, 1, ""},
      {"json is found first and parsed as the toml the path names",
       {{"conf/app.json", "{\"http\":{\"port\":2}}"}, {"conf/app.toml", "[http]\nport = 3\n"}},
       {"./conf/app.toml"},
       0,
       "While parsing config: "},
      {"no slash registers no directory",
       {{"app.yaml", "http:\n  port: 1\n"}},
       {"app.yaml"},
       0,
       "Config File \"app\" Not Found in \"[]\""},
      {"backslashes are not separators",
       {{"conf/app.yaml", "http:\n  port: 1\n"}},
       {".\\conf\\app.yaml"},
       0,
       "Config File \".\\\\conf\\\\app\" Not Found in \"[]\""},
      {"empty name keeps the name config and the type picks YAML",
       {{"conf/config.json", "http: {port: 4}\n"}},  // valid YAML, invalid JSON
       {"./conf/.yaml"},
       4,
       ""},
      {"empty type keeps the dotenv format",
       {{"conf/app.json", "HTTP.PORT=5\n"}},
       {"./conf/app."},
       5,
       ""},
      {"upper-case type is unsupported once a file is found",
       {{"conf/app.yaml", "http:\n  port: 1\n"}},
       {"./conf/app.YAML"},
       0,
       "Unsupported Config Type \"YAML\""},
      {"not found beats unsupported type",
       {},
       {"./conf/app.YAML"},
       0,
       "Config File \"app\" Not Found in \"[{tmp}/conf]\""},
      {"not found lists each directory once, in order",
       {},
       {"./a/x.json", "b/x.json", "./a/../a/x.json", "{tmp}/b/x.json"},
       0,
       "Config File \"x\" Not Found in \"[{tmp}/a {tmp}/b]\""},
      {"the first directory wins over a better extension in a later one",
       {{"a/app.yml", "http: {port: 6}\n"}, {"b/app.json", "http: {port: 7}\n"}},
       {"./a/app.yaml", "./b/app.yaml"},
       6,
       ""},
      {"the bare name is the last candidate",
       {{"a/app", "http: {port: 8}\n"}},
       {"./a/app.yaml"},
       8,
       ""},
      {"a later path replaces name and type",
       {{"a/two.json", "http: {port: 9}\n"}},
       {"./a/one.json", "./a/two.yaml"},
       9,
       ""},
      {"a directory is not a candidate",
       {{"conf/app.json/keep", ""}, {"conf/app.toml", "[http]\nport = 10\n"}},
       {"./conf/app.toml"},
       10,
       ""},
      {"no dot in the file part",
       {{"conf/app", "x"}},
       {"./conf/app"},
       0,
       "Config Path \"./conf/app\" Has No Type: expected NAME.TYPE such as config.yaml"},
      {"empty path",
       {},
       {""},
       0,
       "Config Path \"\" Has No Type: expected NAME.TYPE such as config.yaml"},
      {"no path at all", {}, {}, 0, "Config File \"config\" Not Found in \"[]\""},
      {"hcl is refused",
       {{"conf/app.hcl", "a = 1"}},
       {"./conf/app.hcl"},
       0,
       "While parsing config: HCL is not supported: write the configuration as JSON, YAML or TOML"},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one temporary directory, so files of the row before must go: a leftover
    // conf/app.json would be found ahead of the conf/app.yaml of a later row. A row that writes
    // outside conf, a, b and app.yaml needs its own removal here. Removing what does not exist is
    // no error.
    fs::remove_all(root_ / "conf");
    fs::remove_all(root_ / "a");
    fs::remove_all(root_ / "b");
    fs::remove(root_ / "app.yaml");
    for (const auto& [path, content] : c.files) Write(path, content);
    std::vector<std::string> paths;
    for (const std::string& p : c.paths) paths.push_back(InTmp(p));

    const svc::errors::Result<Config> got = Load(paths, NoEnv);
    const std::string want_error = InTmp(c.error);
    if (want_error.empty()) {
      // A failed ASSERT leaves the whole test, so the rows after it do not run.
      ASSERT_TRUE(got.ok()) << got.error()->Error();
      EXPECT_EQ(got->HTTP.Port, c.want_port);
    } else {
      ASSERT_FALSE(got.ok());
      // Parse errors and unsupported types count as file failures too; kDecode is for a tree that
      // was built but does not fit Config.
      EXPECT_EQ(KindOf(got), svc::config::FailureKind::kConfigFile);
      // An expected text ending in a colon and a blank is compared as a prefix, which leaves the
      // parser's own wording open.
      if (want_error.ends_with(": ")) {
        EXPECT_TRUE(got.error()->Error().starts_with(want_error)) << got.error()->Error();
      } else {
        EXPECT_EQ(got.error()->Error(), want_error);
      }
    }
  }
}

TEST_F(LoadTest, AFileThatCannotBeOpenedReportsTheSystemError) {
  // A socket exists and is no directory, yet cannot be opened, even by root.
  fs::create_directories(root_ / "conf");
  // Absolute, because the error names the full path although Load is given a relative one.
  const std::string path = (root_ / "conf" / "app.json").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that at least one zero byte of the cleared sun_path stays behind the copied
  // name; copy() adds no terminator.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  path.copy(address.sun_path, path.size());
  // Binding is what creates the socket file; nothing has to listen on it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const svc::errors::Result<Config> got = Load({"./conf/app.json"}, NoEnv);
  ::close(fd);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(KindOf(got), svc::config::FailureKind::kConfigFile);
  // The wording is the system's text for ENXIO, which open() gives for a socket.
  EXPECT_EQ(got.error()->Error(), "open " + path + ": no such device or address");
}

TEST_F(LoadTest, DecodeFailureHasItsOwnMessage) {
  // Valid YAML, so the load gets past parsing and fails only when abc is converted to an int.
  Write("conf/app.yaml", "http:\n  port: abc\n");
  const svc::errors::Result<Config> got = Load({"./conf/app.yaml"}, NoEnv);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(KindOf(got), svc::config::FailureKind::kDecode);
  EXPECT_EQ(svc::config::FailureText(got.error()),
            "unable to decode into struct:  1 error(s) decoding:\n\n* cannot parse 'http.port' as "
            "int: strconv.ParseInt: parsing \"abc\": invalid syntax");
}

TEST_F(LoadTest, FileFailureTextShowsTwoBlanks) {
  // No file is needed: a path without a slash names no directory to search.
  const svc::errors::Result<Config> got = Load({"app.yaml"}, NoEnv);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(svc::config::FailureText(got.error()),
            "Fatal error config file:  Config File \"app\" Not Found in \"[]\"");
}

TEST_F(LoadTest, EnvironmentOverridesKeysOfTheFile) {
  Write("conf/app.toml", "RefreshInterval = \"1s\"\n[http]\nport = 8080\n[mongo]\naddr = \"x\"\n");
  // A key is looked up by its upper-cased dotted path: port in the table http becomes HTTP.PORT.
  const svc::config::EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HTTP.PORT") return "9090";
    if (name == "REFRESHINTERVAL") return "2m";
    if (name == "MONGO.ADDR") return "";  // empty: no override
    if (name == "HTTP.HOST") return "h";  // not in the file: never read
    return std::nullopt;
  };
  const svc::errors::Result<Config> got = Load({"./conf/app.toml"}, env);
  ASSERT_TRUE(got.ok()) << got.error()->Error();
  EXPECT_EQ(got->HTTP.Port, 9090);
  // The override is text and goes through the same decoding as a file value: 2m replaces 1s and
  // becomes two minutes.
  EXPECT_EQ(got->RefreshInterval, std::chrono::minutes(2));
  EXPECT_EQ(got->Mongo.Addr, "x");
  EXPECT_EQ(got->HTTP.Host, "");
}

TEST_F(LoadTest, MustLoadWritesOneStampedLineAndExitsWithOne) {
  // EXPECT_EXIT runs its statement in a child process and matches the pattern against the child's
  // standard error. Each MustLoad here is therefore the first in its process, and the test itself
  // lives on.
  EXPECT_EXIT(MustLoad({"app.yaml"}), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Fatal error config file:  "
              "Config File \"app\" Not Found in \"\\[\\]\"\n$");
  Write("conf/app.yaml", "http:\n  port: abc\n");
  EXPECT_EXIT(MustLoad({"./conf/app.yaml"}), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} unable to decode into struct:  1 error\\(s\\) decoding:\n\n"
              "\\* cannot parse 'http.port' as int");
  EXPECT_EXIT(MustLoad({"./conf/app"}), ::testing::ExitedWithCode(1),
              "Fatal error config file:  Config Path \"./conf/app\" Has No Type");
}

TEST_F(LoadTest, MustLoadFillsCOnceAndLaterCallsDoNothing) {
  Write("conf/app.yaml", "http:\n  port: 1234\nrunmode: debug\n");
  // Both calls share one child, since the once-only state belongs to a process. The exit status
  // tells the outcomes apart: 0 when C holds the first file's values, 3 when it does not, and 1 if
  // the second call did load and fail.
  EXPECT_EXIT(
      {
        MustLoad({"./conf/app.yaml"});
        MustLoad({"missing.yaml"});  // would fail, but the loader already ran
        std::exit(C.HTTP.Port == 1234 && C.IsDebugMode() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace app::config
