/*
 * Compares the lines and pieces the two layouts produce with literal expected text, mostly byte
 * for byte. The tests of whole lines share one fixed instant and a zone pinned by their fixture,
 * so the time stamp is the same on every machine. Two tests use one path as the reference for
 * another: name-value pairs against the map they group into, and fields given in order against
 * fields the layouts sort. The zone is a setting of the whole process, so these tests must not run
 * on parallel threads of one process.
 */
#include "service/logger/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace svc::logger {
namespace {

using std::chrono::system_clock;

// Sets the process's local zone for one test and restores the previous one.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // Copied before setenv, which may overwrite or move the storage that getenv points into.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again; changing the environment alone need not reach
    // localtime_r.
    tzset();
  }
  ~ScopedZone() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  // TZ as it was at construction; stays empty when the variable was not set.
  std::string old_;
};

// 2024-03-05T06:07:09Z plus 750 ms (the fraction must not show).
const system_clock::time_point kWhen =
    system_clock::from_time_t(1709618829) + std::chrono::milliseconds(750);

TEST(TextValueTest, QuotingRule) {
  struct Case {
    const char* name;
    // A std::string with a given length where needed: from a plain literal, "a\0b" would stop at
    // the NUL and test only "a".
    std::string value;
    std::string written;
  } cases[] = {
      {"safe word", "done", "done"},
      {"every safe punctuation", "a-b.c/d@e^f_g+h09", "a-b.c/d@e^f_g+h09"},
      {"empty text is bare", "", ""},
      {"space", "hello world", "\"hello world\""},
      {"colon", "a:b", "\"a:b\""},
      {"equals", "a=b", "\"a=b\""},
      {"brackets", "[x]", "\"[x]\""},
      {"comma", "a,b", "\"a,b\""},
      {"quote and backslash", "say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"short escapes", "a\tb\nc\rd\a\b\f\v", "\"a\\tb\\nc\\rd\\a\\b\\f\\v\""},
      {"other control bytes", std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {"nul byte", std::string("a\0b", 3), "\"a\\x00b\""},
      {"printable non-ASCII kept", "服务退出", "\"服务退出\""},
      {"accented letter", "café", "\"café\""},
      {"no-break space escaped", "a\u00a0b", "\"a\\u00a0b\""},
      {"zero-width space escaped", "a\u200bb", "\"a\\u200bb\""},
      {"line separator escaped", "a\u2028b", "\"a\\u2028b\""},
      {"C1 control escaped", "\u0085", "\"\\u0085\""},
      {"astral printable kept", "\U0001F600", "\"\U0001F600\""},
      {"astral private use escaped", "\U000F0000", "\"\\U000f0000\""},
      {"invalid UTF-8 bytes", std::string("a\xff\xc3", 3), "\"a\\xff\\xc3\""},
      {"encoded surrogate is invalid", std::string("\xed\xa0\x80", 3), "\"\\xed\\xa0\\x80\""},
      {"overlong form is invalid", std::string("\xc0\xaf", 2), "\"\\xc0\\xaf\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendTextValue(out, c.value);
    EXPECT_EQ(out, c.written);
  }
}

// These forms are taken before quoting, so "boom: bad" stays bare here although its colon and
// space would force quotes in a line. Map names come out sorted whatever order they were given in.
TEST(PrintValueTest, DefaultPrintedForms) {
  EXPECT_EQ(PrintValue(std::int64_t{-42}), "-42");
  EXPECT_EQ(PrintValue(errors::Plain("boom: bad")), "boom: bad");
  EXPECT_EQ(PrintValue(errors::Error()), "<nil>");
  EXPECT_EQ(PrintValue(ValueLists{{"User-Agent", {"x"}}, {"Accept", {"*/*"}}}),
            "map[Accept:[*/*] User-Agent:[x]]");
  EXPECT_EQ(PrintValue(ValueLists{{"A", {"1", "2"}}, {"B", {}}}), "map[A:[1 2] B:[]]");
  EXPECT_EQ(PrintValue(ValueLists{}), "map[]");
}

// POSIX zone strings count hours west of UTC, so the sign is reversed: CST-8 is eight hours ahead
// and turns 06:07:09 into 14:07:09+08:00. The last zone starts daylight time on the second Sunday
// of March, the 10th in 2024, so the 5th still has -05:00.
TEST(FormatTimeTest, LocalOffsets) {
  struct Case {
    const char* zone;
    std::string written;
  } cases[] = {
      {"UTC0", "2024-03-05T06:07:09Z"},
      {"CST-8", "2024-03-05T14:07:09+08:00"},
      {"NST3:30", "2024-03-05T02:37:09-03:30"},
      {"EST5EDT,M3.2.0,M11.1.0", "2024-03-05T01:07:09-05:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedZone zone(c.zone);
    EXPECT_EQ(FormatTime(kWhen), c.written);
    // The per-second copy follows the zone and the second, whatever came before.
    EXPECT_EQ(TimeStamp(kWhen), c.written);
    // 750 + 249 = 999 ms, the last millisecond of the same second, so the stored text must still
    // serve.
    EXPECT_EQ(TimeStamp(kWhen + std::chrono::milliseconds(249)), c.written);
    EXPECT_EQ(TimeStamp(kWhen + std::chrono::seconds(1)),
              FormatTime(kWhen + std::chrono::seconds(1)));
  }
}

// Pins the numbers as well as the names: panic is 0 and trace is 6, so reordering the levels fails
// here.
TEST(LevelNameTest, EveryLevel) {
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (int level = 0; level <= 6; ++level) {
    EXPECT_EQ(LevelName(static_cast<Level>(level)), names[level]);
  }
}

class LayoutTest : public ::testing::Test {
 protected:
  // A member, so the zone is set before each test body and restored after it, even when an ASSERT
  // leaves the body early.
  ScopedZone zone_{"CST-8"};
};

TEST_F(LayoutTest, TextLineOfATypicalEntry) {
  // Listed in descending name order, so the ascending order in the line has to come from the
  // layout.
  const Fields fields{
      {"version", std::string("v3.0.1")},
      {"trace_id", std::string("trace-id-1-abc-7")},
      {"tag", std::string("__request__")},
      {"status", std::int64_t{200}},
      {"header", ValueLists{{"Accept", {"*/*"}}, {"User-Agent", {"x"}}}},
      {"error", errors::Plain("not found")},
      {"empty", std::string()},
  };
  // The record only points to `fields`, which must therefore outlive every formatting call.
  Record record{kWhen, kWarning, "[http] GET-/core/node-ok-200(3ms)", &fields};
  EXPECT_EQ(FormatText(record),
            "time=\"2024-03-05T14:07:09+08:00\" level=warning "
            "msg=\"[http] GET-/core/node-ok-200(3ms)\" empty= error=\"not found\" "
            "header=\"map[Accept:[*/*] User-Agent:[x]]\" status=200 tag=__request__ "
            "trace_id=trace-id-1-abc-7 version=v3.0.1\n");
}

// The whole msg item disappears, while a field with an empty value is still written, as `empty=`
// in the test above.
TEST_F(LayoutTest, TextLineLeavesOutAnEmptyMessage) {
  Record record{kWhen, kInfo, "", nullptr};
  EXPECT_EQ(FormatText(record), "time=\"2024-03-05T14:07:09+08:00\" level=info\n");
  record.message = "done";
  EXPECT_EQ(FormatText(record), "time=\"2024-03-05T14:07:09+08:00\" level=info msg=done\n");
}

// Here the fixed items are merged among the fields by name, so "level" and "msg" land between
// "header" and "stack". Inside a list the items keep their given order; only the names are sorted.
TEST_F(LayoutTest, JSONLineOfATypicalEntry) {
  const Fields fields{
      {"version", std::string("v3.0.1")},
      {"status", std::int64_t{200}},
      {"header", ValueLists{{"User-Agent", {"x"}}, {"Accept", {"*/*", "a<b"}}}},
      {"error", errors::Plain("bad & worse")},
      {"stack", std::string("boom\nmain.go:1")},
  };
  Record record{kWhen, kError, "<script> 服务", &fields};
  std::string line;
  // Stops the test on an error, since the line is then unspecified and comparing it would mean
  // nothing.
  ASSERT_EQ(FormatJSON(record, line), nullptr);
  EXPECT_EQ(
      line,
      "{\"error\":\"bad \\u0026 worse\","
      "\"header\":{\"Accept\":[\"*/*\",\"a\\u003cb\"],\"User-Agent\":[\"x\"]},"
      "\"level\":\"error\",\"msg\":\"\\u003cscript\\u003e 服务\",\"stack\":\"boom\\nmain.go:1\","
      "\"status\":200,\"time\":\"2024-03-05T14:07:09+08:00\",\"version\":\"v3.0.1\"}\n");
}

// Empty and absent values keep their JSON forms: no error is null, no lists an empty object.
TEST_F(LayoutTest, JSONLineOfEmptyValues) {
  const Fields fields{
      {"error", errors::Error()}, {"header", ValueLists{}},  {"list", ValueLists{{"Empty", {}}}},
      {"text", std::string()},    {"zero", std::int64_t{0}},
  };
  Record record{kWhen, kInfo, "m", &fields};
  std::string line;
  ASSERT_EQ(FormatJSON(record, line), nullptr);
  EXPECT_EQ(line,
            "{\"error\":null,\"header\":{},\"level\":\"info\",\"list\":{\"Empty\":[]},"
            "\"msg\":\"m\",\"text\":\"\",\"time\":\"2024-03-05T14:07:09+08:00\",\"zero\":0}\n");
}

// With no fields the member loop never runs, so all three fixed items come from the final call
// that writes whatever is left.
TEST_F(LayoutTest, JSONLineKeepsAnEmptyMessage) {
  Record record{kWhen, kInfo, "", nullptr};
  std::string line;
  ASSERT_EQ(FormatJSON(record, line), nullptr);
  EXPECT_EQ(line, "{\"level\":\"info\",\"msg\":\"\",\"time\":\"2024-03-05T14:07:09+08:00\"}\n");
}

// A field may not hide the fixed items: it moves to "fields.<name>" in both layouts, and sorts
// under that name.
TEST_F(LayoutTest, ReservedFieldNamesAreRenamed) {
  const Fields fields{
      {"time", std::string("yesterday")},
      {"msg", std::string("other")},
      {"level", std::int64_t{9}},
      {"zeta", std::string("z")},
  };
  Record record{kWhen, kInfo, "real", &fields};
  EXPECT_EQ(FormatText(record),
            "time=\"2024-03-05T14:07:09+08:00\" level=info msg=real fields.level=9 "
            "fields.msg=other fields.time=yesterday zeta=z\n");

  std::string line;
  ASSERT_EQ(FormatJSON(record, line), nullptr);
  EXPECT_EQ(line,
            "{\"fields.level\":9,\"fields.msg\":\"other\",\"fields.time\":\"yesterday\","
            "\"level\":\"info\",\"msg\":\"real\",\"time\":\"2024-03-05T14:07:09+08:00\","
            "\"zeta\":\"z\"}\n");
}

// A field literally named "fields.time" gives way to the renamed "time"; names that sort around
// the renamed and the fixed items keep their places.
TEST_F(LayoutTest, RenamedFieldWinsOverItsLiteralName) {
  // "time" is taken out first, then the search for "fields.time" finds the literal entry and
  // overwrites its value, leaving one member of that name. "lz" sorts between "level" and "msg",
  // so the fixed items must be written in separate steps.
  const Fields fields{
      {"a", std::int64_t{1}},
      {"fields.time", std::string("literal")},
      {"fields.u", std::string("after")},
      {"lz", std::string("between")},
      {"time", std::string("renamed")},
  };
  Record record{kWhen, kInfo, "m", &fields};
  EXPECT_EQ(FormatText(record),
            "time=\"2024-03-05T14:07:09+08:00\" level=info msg=m a=1 fields.time=renamed "
            "fields.u=after lz=between\n");
  std::string line;
  ASSERT_EQ(FormatJSON(record, line), nullptr);
  EXPECT_EQ(line,
            "{\"a\":1,\"fields.time\":\"renamed\",\"fields.u\":\"after\",\"level\":\"info\","
            "\"lz\":\"between\",\"msg\":\"m\",\"time\":\"2024-03-05T14:07:09+08:00\"}\n");
}

TEST_F(LayoutTest, JSONLineParsesWithHostileText) {
  const Fields fields{{"quote\"key", std::string("\"\\\x01\t")},
                      {"bad", std::string("\xff\xfe", 2)}};
  Record record{kWhen, kDebug, "line\nbreak", &fields};
  std::string line;
  ASSERT_EQ(FormatJSON(record, line), nullptr);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line, whatever the message holds
  // The parser throws on malformed JSON or invalid UTF-8, so reaching the next line already shows
  // that the output is well formed.
  nlohmann::json parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["quote\"key"], "\"\\\x01\t");
  EXPECT_EQ(parsed["msg"], "line\nbreak");
  // Each invalid byte becomes its own U+FFFD, so two bytes give two.
  EXPECT_EQ(parsed["bad"], "\ufffd\ufffd");
}

// Header fields given as sorted (name, value) pairs come out exactly as the ValueLists they group
// into, in both layouts, whatever the names and values hold.
TEST_F(LayoutTest, NameValuesAreWrittenAsTheirValueLists) {
  // 0xff is never valid, and 0xc3 is followed by "z" instead of a continuation byte.
  const std::string bad = "a\xff\xc3z";
  struct Case {
    const char* name;
    std::vector<NameValue> pairs;
  } cases[] = {
      {"none", {}},
      {"one", {{"Host", "127.0.0.1:8080"}}},
      {"runs of one name",
       {{"Accept", "a"}, {"Accept", "b"}, {"Cookie", "******"}, {"Cookie", "******"}, {"X", "x"}}},
      {"empty values", {{"A", ""}, {"A", ""}, {"B", ""}}},
      {"text that needs escapes",
       {{"A\"b", "<script>&\"\\"},
        {"C", "tab\tnew\nline\x01"},
        {"D", "\xe8\xb5\x84\xe6\xba\x90 \u2028"},
        {"E", bad},
        {"F b", "two words"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValueLists lists;
    for (const NameValue& pair : c.pairs) {
      // Appending keeps repeated values and their order, so Accept a, Accept b becomes ["a","b"].
      // The pairs must be sorted by name: the writer opens a new array whenever the name changes,
      // so a name that came back later would appear twice, while the map would merge it.
      lists[std::string(pair.name)].push_back(std::string(pair.value));
    }
    const Fields fields{{"header", lists}, {"z", std::string("after")}};
    const Record generic{kWhen, kInfo, "m", &fields};
    const FieldRef extra[] = {{"header", NameValues(c.pairs)}, {"z", std::string_view("after")}};
    // in_order stays false, so these fields pass through the scratch list and its sort.
    const Record given{kWhen, kInfo, "m", nullptr, extra};
    std::string want;
    std::string got;
    ASSERT_EQ(FormatJSON(generic, want), nullptr);
    ASSERT_EQ(FormatJSON(given, got), nullptr);
    EXPECT_EQ(got, want);
    EXPECT_EQ(FormatText(given), FormatText(generic));
  }
}

// Fields the caller gives in their final order are taken as they are: the line is the one the
// layouts make when they order the fields themselves.
TEST_F(LayoutTest, FieldsInOrderGiveTheSameLine) {
  const ValueLists lists{{"Accept", {"*/*"}}};
  const errors::Error error = errors::Plain("bad & worse");
  const errors::Error none;
  // Keeps what in_order demands: ascending, unique and no reserved name. The names also surround
  // each fixed item: "level" falls between "ip" and "lz", "msg" between "lz" and "mz", "time"
  // between "tag" and "zz".
  const FieldRef extra[] = {
      {"a", std::int64_t{-7}},          {"error", &error},       {"header", &lists},
      {"ip", std::string_view("<ip>")}, {"lz", &none},           {"mz", std::string_view("")},
      {"tag", std::string_view("t")},   {"zz", std::int64_t{0}},
  };
  Record record{kWhen, kWarning, "<m>", nullptr, extra};
  std::string want;
  ASSERT_EQ(FormatJSON(record, want), nullptr);
  const std::string want_text = FormatText(record);
  // From here the layouts read `extra` directly, with no copying, sorting, merging or renaming.
  // The reference lines were made before this switch.
  record.in_order = true;
  std::string got;
  ASSERT_EQ(FormatJSON(record, got), nullptr);
  EXPECT_EQ(got, want);
  EXPECT_EQ(FormatText(record), want_text);
}

}  // namespace
}  // namespace svc::logger
