/*
 * Runs the unknown-key report and the edit distance through tables of cases. Each YAML text goes
 * through the real parser, so the keys under test arrive in lower case. The findings are flattened
 * into one string and compared whole, which checks their order and number too.
 */
#include "service/config/keys.h"

#include <gtest/gtest.h>

#include "service/config/parse.h"

namespace svc::config {
namespace {

// Batch and Port each occur in one nested record only, so a misplaced one has a single right
// answer.
const std::vector<KnownKey> kKnown = {
    {"RefreshInterval", {}},
    {"DB", {}},
    {"Refresh", {{"Lease", {}}, {"Batch", {}}}},
    {"Mongo", {{"Addr", {}}, {"DBName", {}}}},
    {"HTTP", {{"Host", {}}, {"Port", {}}}},
};

std::string Describe(const std::vector<UnknownKey>& keys) {
  std::string text;
  for (const UnknownKey& key : keys) text += key.path + " -> " + key.nearest + "; ";
  return text;
}

// One case has Port before Batch in the text but expects batch first: findings follow the tree's
// order.
TEST(UnknownKeysTest, MisspeltKeysAndWhatTheyMostLikelyMean) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;
  } cases[] = {
      {"known keys in any case", "refreshinterval: 1s\nHTTP: {PORT: 1, host: x}\nRefresh: {}\n",
       ""},
      {"one letter too many", "RefreshIntervall: 1s\n", "refreshintervall -> RefreshInterval; "},
      {"an underscore", "refresh_interval: 1s\n", "refresh_interval -> RefreshInterval; "},
      {"two letters swapped", "HTTP: {Hsot: x}\n", "HTTP.hsot -> HTTP.Host; "},
      {"in a nested record", "Mongo: {Adr: x, DBName: y}\n", "Mongo.adr -> Mongo.Addr; "},
      {"a key of another record", "Port: 80\nBatch: 10\n",
       "batch -> Refresh.Batch; port -> HTTP.Port; "},
      {"nothing near", "Colour: red\n", "colour -> ; "},
      {"nothing below an unknown record", "Mongoo: {Whatever: 1}\n", "mongoo -> Mongo; "},
      {"a plain key holding a table is the decoder's business", "DB: {x: 1}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors::Result<Table> tree = ParseYAML(c.yaml);
    ASSERT_TRUE(tree.ok()) << tree.error()->Error();
    EXPECT_EQ(Describe(UnknownKeys(*tree, kKnown)), c.want);
  }
}

// "ca" to "abc" costs 3 because a swapped pair may not be edited again; otherwise a swap and an
// insertion would make it 2.
TEST(EditDistanceTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t want;
  } cases[] = {
      {"", "", 0},
      {"abc", "", 3},
      {"", "abc", 3},
      {"Port", "port", 0},
      {"Host", "Hsot", 1},
      {"RefreshIntervall", "RefreshInterval", 1},
      {"kitten", "sitting", 3},
      {"ca", "abc", 3},
      {"Addr", "Adr", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(EditDistance(c.a, c.b), c.want);
    // The distance must be the same both ways round.
    EXPECT_EQ(EditDistance(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace svc::config
