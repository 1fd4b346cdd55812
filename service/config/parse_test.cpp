/*
 * Feeds Parse short texts in JSON, YAML, TOML, dotenv, properties and INI form and checks either
 * the tree or the error that comes back. ErrorText turns a result into a string, so success and
 * failure are checked the same way, and ToJson turns a tree into a JSON document that compares as
 * a whole. The larger tests loop over a table of cases, with SCOPED_TRACE naming the one that
 * failed. The tests share no state and can run in any order; the last ones cover alias expansion,
 * a self-referring alias and arbitrary bytes.
 */
#include "service/config/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

namespace svc::config {
namespace {

// The error's text; empty for a success.
template <class T>
std::string ErrorText(const errors::Result<T>& result) {
  // Since success gives an empty string, a failed comparison prints the parser's own message.
  return result ? std::string() : result.error()->Error();
}

// The tree as a JSON document, so that expectations can be written as JSON text; text and
// numbers stay distinct.
nlohmann::json ToJson(const Value& v) {
  // Recursion happens in the List and Table branches, so the JSON document nests exactly as the
  // tree does.
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, List>) {
          // Created as an array explicitly: a default-constructed json is null, and an empty list
          // has to stay [] to match its expectation.
          nlohmann::json out = nlohmann::json::array();
          for (const Value& item : x) out.push_back(ToJson(item));
          return out;
        } else if constexpr (std::is_same_v<T, Table>) {
          // Same reason as for lists: an empty table must become {}, not null.
          nlohmann::json out = nlohmann::json::object();
          for (const auto& [k, item] : x) out[k] = ToJson(item);
          return out;
        } else {
          // What is left is bool, both integer types, double and string, which nlohmann::json
          // takes directly.
          return x;
        }
      },
      v.data);
}

// Wraps a copy of the table in a Value so that the overload above does all the work.
nlohmann::json ToJson(const Table& t) { return ToJson(Value{t}); }

// One input and the tree it must give. The type field is passed to Parse as it is; want is parsed
// before comparing, so its key order and line breaks don't matter.
struct FormatCase {
  const char* name;
  const char* type;
  std::string text;
  const char* want;  // the tree as JSON
};

// JSON, YAML and TOML keep numbers and flags typed, while dotenv, properties and INI give text:
// Port is 8080 in the first group and "8080" in the second. The TOML case has no None or Big,
// because TOML has no null and its integers are signed 64-bit. Dots in line-format keys and INI
// section names make tables, so [a.b] with c gives a.b.c, while [DEFAULT] entries land at the top
// level.
TEST(ParseTest, FormatsGiveTheSameTreeWithLowerCaseKeys) {
  const FormatCase cases[] = {
      {"json", "json",
       R"({"RunMode":"debug","HTTP":{"Port":8080,"Host":""},"CORS":{"AllowOrigins":["a","b"]},
          "Ratio":1.5,"On":true,"None":null,"Big":18446744073709551615})",
       R"({"runmode":"debug","http":{"port":8080,"host":""},"cors":{"alloworigins":["a","b"]},
          "ratio":1.5,"on":true,"none":null,"big":18446744073709551615})"},
      {"yaml", "yaml",
       "RunMode: debug\nHTTP:\n  Port: 8080\n  Host: ''\nCORS:\n  AllowOrigins: [a, b]\n"
       "Ratio: 1.5\nOn: true\nNone: ~\nBig: 18446744073709551615\n",
       R"({"runmode":"debug","http":{"port":8080,"host":""},"cors":{"alloworigins":["a","b"]},
          "ratio":1.5,"on":true,"none":null,"big":18446744073709551615})"},
      {"yml is yaml", "yml", "a: 1\n", R"({"a":1})"},
      {"toml", "toml",
       "RunMode = \"debug\"\nRatio = 1.5\nOn = true\n[HTTP]\nPort = 8080\nHost = \"\"\n"
       "[CORS]\nAllowOrigins = [\"a\", \"b\"]\n",
       R"({"runmode":"debug","ratio":1.5,"on":true,"http":{"port":8080,"host":""},
          "cors":{"alloworigins":["a","b"]}})"},
      {"dotenv", "env",
       "# comment\nRUNMODE=debug\nexport HTTP.PORT = 8080\nHTTP.HOST=\"\"\n"
       "CORS.ALLOWORIGINS='a,b'\nNOTE=x # trailing\nHASH=a#b\nQ=\"tab\\tq\\\"\"\n",
       R"({"runmode":"debug","http":{"port":"8080","host":""},"cors":{"alloworigins":"a,b"},
          "note":"x","hash":"a#b","q":"tab\tq\""})"},
      {"dotenv type", "dotenv", "A=1", R"({"a":"1"})"},
      {"properties", "properties",
       "# c\n! c\nRunMode = debug\nHTTP.Port: 8080\nHTTP.Host\nlong = a\\\n    b\n"
       "esc = x\\ty\\u00e9\\=\nspaced value\n",
       R"({"runmode":"debug","http":{"port":"8080","host":""},"long":"ab",
          "esc":"x\ty\u00e9=","spaced":"value"})"},
      {"props", "props", "a=1", R"({"a":"1"})"},
      {"prop", "prop", "a=1", R"({"a":"1"})"},
      {"ini", "ini",
       "; c\nRunMode = debug\n[HTTP]\nPort = 8080 ; inline\nHost = \"\"\n[cors]\n"
       "AllowOrigins: a,b\n[DEFAULT]\nTop = 1\n[a.b]\nc = 'q;x'\n",
       R"({"runmode":"debug","http":{"port":"8080","host":""},"cors":{"alloworigins":"a,b"},
          "top":"1","a":{"b":{"c":"q;x"}}})"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    const errors::Result<Table> got = Parse(c.type, c.text);
    // ASSERT rather than EXPECT, because the next line needs a value; a failure here ends the
    // test, and later cases don't run.
    ASSERT_EQ(ErrorText(got), "");
    // nlohmann::json compares numbers by value across its integer and float types, so a signed
    // 8080 in the tree equals the unsigned 8080 read from the expectation. This check therefore
    // doesn't pin the exact numeric type.
    EXPECT_EQ(ToJson(got.value()), nlohmann::json::parse(c.want));
  }
}

// JSON is left out of the loop because an empty text is a syntax error there; its nearest
// equivalent, a bare null, is accepted below.
TEST(ParseTest, EmptyDocumentsGiveAnEmptyTree) {
  for (const char* type : {"yaml", "toml", "env", "properties", "ini"}) {
    SCOPED_TRACE(type);
    const errors::Result<Table> got = Parse(type, "");
    ASSERT_EQ(ErrorText(got), "");
    EXPECT_TRUE(got->empty());
  }
  EXPECT_EQ(ErrorText(Parse("json", "null")), "");
}

// Worked values: 0x1F is 1*16 + 15 = 31 and 0o17 is 1*8 + 7 = 15. Quoted '8080' and the explicitly
// tagged !!str 12 skip resolution and stay text.
TEST(ParseTest, YamlResolvesPlainScalarsOnlyAndKeepsQuotedText) {
  const errors::Result<Table> got =
      Parse("yaml",
            "a: 0x1F\nb: 0o17\nc: '8080'\nd: yes\ne: .inf\nf: -5\ng: 1e3\n"
            "h: 99999999999999999999\ni: !!str 12\nj: True\n");
  ASSERT_EQ(ErrorText(got), "");
  const nlohmann::json tree = ToJson(got.value());
  EXPECT_EQ(tree["a"], 31);
  EXPECT_EQ(tree["b"], 15);
  EXPECT_EQ(tree["c"], "8080");
  EXPECT_EQ(tree["d"], "yes");  // YAML 1.2: yes is text (the decoder then refuses it for a flag)
  EXPECT_TRUE(std::isinf(tree["e"].get<double>()));
  EXPECT_EQ(tree["f"], -5);
  EXPECT_EQ(tree["g"], 1000.0);
  EXPECT_EQ(tree["h"], 1e20);  // beyond 64 bits: a float
  EXPECT_EQ(tree["i"], "12");
  EXPECT_EQ(tree["j"], true);
}

// Keys are duplicates once lower-cased, so Port and port compete for one entry. TOML differs for
// identical keys: a repeated one is an error, as the bad-input cases show.
TEST(ParseTest, ALaterDuplicateKeyWins) {
  EXPECT_EQ(ToJson(Parse("json", R"({"Port":1,"port":2})").value()),
            nlohmann::json::parse(R"({"port":2})"));
  EXPECT_EQ(ToJson(Parse("env", "A=1\na=2").value()), nlohmann::json::parse(R"({"a":"2"})"));
}

TEST(ParseTest, BadInputIsAnErrorNamingTheProblem) {
  struct Case {
    const char* name;
    const char* type;
    std::string text;
    const char* contains;
  } cases[] = {
      {"json syntax", "json", "{\"a\":", "syntax error"},
      {"json empty", "json", "", "syntax error"},
      {"json top-level list", "json", "[1,2]", "the top level must be an object"},
      {"json top-level scalar", "json", "5", "the top level must be an object"},
      {"json trailing text", "json", "{} x", "syntax error"},
      {"json invalid utf-8", "json", "{\"a\":\"\xff\"}", "syntax error"},
      {"json too deep", "json", std::string(1000, '[') + std::string(1000, ']'),
       "the top level must be an object"},
      {"json nested too deep", "json",
       "{\"a\":" + std::string(150, '[') + std::string(150, ']') + "}", "nesting deeper than 100"},
      {"yaml syntax", "yaml", "a: [1, 2\n", "line"},
      {"yaml top-level list", "yaml", "- 1\n- 2\n", "the top level must be a mapping"},
      {"yaml nested too deep", "yaml", "a: " + std::string(150, '[') + std::string(150, ']'),
       "nesting deeper than 100"},
      {"yaml parser depth guard", "yaml", "a: " + std::string(5000, '['), ""},
      {"yaml complex key", "yaml", "? [a]\n: 1\n", "mapping key must be a scalar"},
      {"toml syntax", "toml", "a = \n", "line 1"},
      {"toml duplicate", "toml", "a = 1\na = 2\n", "line 2"},
      {"dotenv no equals", "env", "A=1\nJUNK\n", "line 2: expected KEY=VALUE"},
      {"dotenv key with blank", "env", "A B=1\n", "line 1: invalid key \"A B\""},
      {"dotenv unterminated", "env", "A=\"x\n", "line 1: unterminated quoted value"},
      {"dotenv text after quote", "env", "A=\"x\" y\n", "unexpected text after the quoted value"},
      {"dotenv value and table", "env", "HTTP=1\nHTTP.PORT=2\n",
       "line 2: key \"HTTP.PORT\" needs a value and a table at the same place"},
      {"dotenv table then value", "env", "HTTP.PORT=2\nHTTP=1\n", "line 2: key \"HTTP\""},
      {"dotenv deep dotted key", "env", std::string(300, '.') + "a=1", "nested deeper than 100"},
      {"properties bad unicode", "properties", "a = \\u12G4\n", "line 1: malformed \\uXXXX"},
      {"properties short unicode", "properties", "a = \\u12", "line 1: malformed \\uXXXX"},
      {"ini no separator", "ini", "[s]\njunk\n", "line 2: expected key = value"},
      {"ini unterminated section", "ini", "[s\n", "line 1: unterminated section header"},
      {"ini empty section", "ini", "[ ]\n", "line 1: empty section name"},
      {"ini empty key", "ini", "=1\n", "line 1: empty key"},
      {"hcl", "hcl", "a = 1", "HCL is not supported"},
      {"tfvars", "tfvars", "a = 1", "HCL is not supported"},
  };
  // Only EXPECT is used in this loop, so one wrong message doesn't hide the cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const errors::Result<Table> got = Parse(c.type, c.text);
    EXPECT_NE(ErrorText(got), "");
    EXPECT_NE(ErrorText(got).find(c.contains), std::string::npos) << ErrorText(got);
  }
}

// Ten levels of ten entries each: a holds 10 scalars, b stands for 100, and j for 10^10, from a
// text of under 1 KB. Parsing the text is cheap; expanding the aliases is what the value limit has
// to stop.
TEST(ParseTest, YamlAliasesCannotExplodeOrLoop) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'j'; ++level) {
    const char previous = static_cast<char>(level - 1);
    bomb += std::string(1, level) + ": &" + level + " [";
    // Ten aliases of the level before, with a comma in front of all but the first: "*a, *a, ...".
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + previous;
    bomb += "]\n";
  }
  const errors::Result<Table> exploded = Parse("yaml", bomb);
  EXPECT_NE(ErrorText(exploded).find("more than 100000 values"), std::string::npos)
      << ErrorText(exploded);

  const errors::Result<Table> cycle = Parse("yaml", "a: &a [*a]\n");
  EXPECT_NE(ErrorText(cycle), "");  // either refused by the parser or stopped by the depth cap
}

// The bytes are computed, not random, so a failure can be repeated.
TEST(ParseTest, BinaryGarbageNeverCrashes) {
  std::string garbage;
  // 131 is odd, so each run of 256 steps yields every byte value once, NUL and invalid UTF-8
  // included; 4096 bytes hold 16 such runs.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 131 + 7) % 256);
  for (const char* type : {"json", "yaml", "toml", "env", "properties", "ini"}) {
    SCOPED_TRACE(type);
    const errors::Result<Table> got = Parse(type, garbage);
    // Line formats may find key/value lines in it; what matters is a clean result either way:
    // a tree, or an error with a message.
    if (!got) {
      EXPECT_FALSE(ErrorText(got).empty());
    }
  }
}

}  // namespace
}  // namespace svc::config
