/*
 * Drives the logging calls end to end and compares the exact text, fields or writes that come out.
 * The logger under test is shared by the whole process, so the fixture sets output, layout, level,
 * version and clock before a test and restores defaults afterwards; tests that change one of them
 * midway rely on that. Most tests log through free functions or an Entry and look at what was
 * added to the fixture's string. The batching tests record separate writes with their time
 * instead, because there the grouping of lines is what matters.
 */
#include "service/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace svc::logger {
namespace {

using std::chrono::system_clock;
using ::testing::HasSubstr;

// An error whose detailed form differs from its text, like one that recorded a stack.
class StackError final : public errors::ErrorValue {
 public:
  std::string Error() const override { return "db down"; }
  // The newlines and the tab let the field tests show that the stack field holds the raw text,
  // before a layout escapes it.
  std::string Detailed() const override { return "db down\nmain.run\n\tmain.cpp:12"; }
};

// Fails each write with a fixed reason, which the logger must repeat on standard error.
class RefusingOutput final : public Output {
 public:
  bool Write(std::string_view, std::string& reason) override {
    reason = "disk full";
    return false;
  }
};

// Writes each line in three pieces to an append-only file, yielding in between, so a line is
// whole only when the logger serialises its writers.
class ChunkedFileOutput final : public Output {
 public:
  // The descriptor is borrowed: nothing here closes it, so the test that opened it has to.
  explicit ChunkedFileOutput(int fd) : fd_(fd) {}
  bool Write(std::string_view line, std::string& reason) override {
    // The division may drop up to two bytes, so the last piece runs to the end of the line instead
    // of taking a third: 100 bytes go out as 33, 33 and 34.
    const std::size_t third = line.size() / 3;
    for (std::string_view piece :
         {line.substr(0, third), line.substr(third, third), line.substr(2 * third)}) {
      // A partial write counts as a failure just as -1 does. The size is cast to the signed type
      // so that the two sides compare as signed numbers.
      if (::write(fd_, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
        reason = "short write";
        return false;
      }
      // Gives another thread the chance to get in between two pieces; without it a missing lock
      // could easily go unnoticed.
      std::this_thread::yield();
    }
    return true;
  }

 private:
  int fd_;
};

// The newline that ends the text adds no empty element: "a\nb\n" gives two lines, so the size of
// the result is the number of log lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Points the shared logger at a string, with a fixed clock in UTC, and restores the defaults.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected stamps end in Z, so the zone of the machine must not matter; tzset makes the C
    // library read the changed variable.
    setenv("TZ", "UTC0", 1);
    tzset();
    output_ = std::make_shared<StringOutput>();
    SetOutput(output_);
    SetFormatter("");
    SetLevel(kInfo);
    SetVersion("v3.0.1");
    // 2024-03-05T06:07:09Z
    SetClock(std::make_shared<clock::ManualClock>(system_clock::from_time_t(1709618829)));
  }
  void TearDown() override {
    // Comes first, while the test's output is still installed: switching batching off writes out
    // waiting lines, which must not land on standard error.
    SetBatching(false);
    SetOutput(Stderr());
    SetFormatter("");
    SetLevel(kInfo);
    SetVersion("");
    SetClock(nullptr);
  }
  // Returns a copy of all that the output has gathered so far. Tests that log in a loop note its
  // length first and compare only the tail.
  std::string Text() const { return output_->contents(); }

  std::shared_ptr<StringOutput> output_;
};

// A level passes when its number is not above the configured one: 4 still drops kDebug, 5 lets it
// through. Numbers outside the range of levels are accepted too: -1 silences even kPanic, and 99
// admits kTrace.
TEST_F(LoggerTest, LevelThreshold) {
  struct Case {
    int configured;
    Level level;
    bool written;
  } cases[] = {
      {3, kInfo, false},   {3, kWarning, true}, {3, kError, true}, {0, kPanic, true},
      {0, kError, false},  {4, kDebug, false},  {6, kTrace, true}, {99, kTrace, true},
      {-1, kPanic, false}, {5, kDebug, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "configured " << c.configured << " level " << c.level);
    SetLevel(c.configured);
    // Enabled and the write itself are checked separately, so a caller that asks first gets the
    // same answer as one that just logs.
    EXPECT_EQ(Enabled(c.level), c.written);
    const std::string before = Text();
    Entry().Log(c.level, "x");
    EXPECT_EQ(Text() != before, c.written);
  }
}

TEST_F(LoggerTest, FormattedOperationsAndPrint) {
  // The fixture's kInfo would drop the Debugf line.
  SetLevel(kDebug);
  Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", "debug", "v3.0.1", 42);
  Debugf("{}%", 5);
  Errorf("{}", "a b");
  // Quote puts its own quotation marks around x, and the layout escapes them again, hence the
  // backslashes in the expected line.
  Entry().Warnf("warn {}", format::Quote("x"));
  Entry().Print("printed");
  // The text layout quotes a message only where its content calls for it: "printed" stays bare,
  // while the space in "a b" and the percent sign in "5%" bring quotes. Print comes out at info
  // level.
  EXPECT_EQ(Text(),
            "time=\"2024-03-05T06:07:09Z\" level=info "
            "msg=\"服务启动，运行模式：debug，版本号：v3.0.1，进程号：42\"\n"
            "time=\"2024-03-05T06:07:09Z\" level=debug msg=\"5%\"\n"
            "time=\"2024-03-05T06:07:09Z\" level=error msg=\"a b\"\n"
            "time=\"2024-03-05T06:07:09Z\" level=warning msg=\"warn \\\"x\\\"\"\n"
            "time=\"2024-03-05T06:07:09Z\" level=info msg=printed\n");
}

TEST_F(LoggerTest, MessageOfTheLevelOperationsIsTakenLiterally) {
  // Error takes finished text, not a format, so neither the percent sign nor the %s is
  // interpreted.
  Entry().Error("100% done %s");
  EXPECT_EQ(Text(), "time=\"2024-03-05T06:07:09Z\" level=error msg=\"100% done %s\"\n");
}

TEST_F(LoggerTest, PackageLevelEntriesCarryNoVersion) {
  // The fixture did set a version, yet no such field appears: WithContext adds it, while the free
  // functions and a default Entry do not.
  Errorf("failed");
  EXPECT_EQ(Text(), "time=\"2024-03-05T06:07:09Z\" level=error msg=failed\n");
}

TEST_F(LoggerTest, TimeIsTakenWhenWritingNotWhenPrepared) {
  // Prepared at 06:07:09 and written after the clock has moved on an hour; a stamp taken at
  // construction would show 06 instead of 07.
  Entry entry = WithContext();
  SetClock(std::make_shared<clock::ManualClock>(system_clock::from_time_t(1709618829 + 3600)));
  entry.Info("later");
  EXPECT_THAT(Text(), HasSubstr("time=\"2024-03-05T07:07:09Z\""));
}

TEST_F(LoggerTest, WithContextFields) {
  const contextx::Context empty;
  const errors::Error stack_error = std::make_shared<StackError>();
  // Context keys are compared by address, so the value is irrelevant: a local variable is enough
  // to make a key that differs from the logger's own.
  const char foreign_key = 0;
  struct Case {
    const char* name;
    contextx::Context ctx;
    std::string version;
    Fields fields;
  } cases[] = {
      {"empty context: only the version", empty, "v3.0.1", {{"version", std::string("v3.0.1")}}},
      {"empty version is still a field", empty, "", {{"version", std::string()}}},
      {"every binding",
       NewStackContext(
           NewTagContext(NewUserIDContext(NewTraceIDContext(empty, "t-1"), "u-1"), "__main__"),
           stack_error),
       "v3.0.1",
       {{"version", std::string("v3.0.1")},
        {"trace_id", std::string("t-1")},
        {"user_id", std::string("u-1")},
        {"tag", std::string("__main__")},
        {"stack", std::string("db down\nmain.run\n\tmain.cpp:12")}}},
      {"empty trace id adds nothing", NewTraceIDContext(empty, ""), "v", {{"version", "v"}}},
      {"the nearest binding wins",
       NewTagContext(NewTagContext(empty, "a"), "b"),
       "v",
       {{"version", "v"}, {"tag", std::string("b")}}},
      {"null error adds no stack", NewStackContext(empty, nullptr), "v", {{"version", "v"}}},
      {"plain error stack is its text",
       NewStackContext(empty, errors::Plain("x")),
       "v",
       {{"version", "v"}, {"stack", std::string("x")}}},
      {"another module's key is not ours",
       empty.With(&foreign_key, std::string("t")),
       "v",
       {{"version", "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must precede WithContext, which puts the current version among the entry's fields.
    SetVersion(c.version);
    Entry entry = WithContext(c.ctx);
    // Compares the whole map, so a field too many fails just as a missing one does.
    EXPECT_EQ(entry.fields(), c.fields);
  }
}

// The per-request path writes exactly what an entry of the tagged context writes, in both
// layouts: the same fields, the extras winning on a shared name, reserved names renamed.
TEST_F(LoggerTest, TaggedWriteMatchesTheEntryOfTheTaggedContext) {
  const contextx::Context empty;
  const errors::Error stack_error = std::make_shared<StackError>();
  const ValueLists headers{{"Accept", {"*/*"}}, {"Host", {"a", "b"}}};
  // Out of name order on purpose. "ip" occurs twice, so the later value must win; "user_id" hides
  // the bound one with an empty value; "time" clashes with a name that the layouts write
  // themselves.
  const FieldRef extras[] = {{"user_id", std::string_view("")},
                             {"ip", std::string_view("10.0.0.7")},
                             {"header", &headers},
                             {"time", std::int64_t{5}},
                             {"res_status", std::int64_t{404}},
                             {"ip", std::string_view("<later & wins>")}};
  // In name order (merged with the context's fields), ties kept in their order.
  const FieldRef sorted[] = {{"body", std::string_view("a")},
                             {"body", std::string_view("b")},
                             {"header", &headers},
                             {"stack", std::string_view("extra")},
                             {"time", std::int64_t{5}},
                             {"trace_id", std::string_view("extra wins")},
                             {"user_id", std::string_view("")},
                             {"version", std::string_view("x")}};
  // The same without a reserved name: the merged list goes to the layouts as it is.
  const NameValue pairs[] = {{"Accept", "a"}, {"Accept", "<b>"}, {"Host", "h"}};
  // "body" sorts before the context's fields and "zz" after "version", so a merge has to handle
  // extras on both sides of them. The headers come as a flat list with a repeated name here, not
  // as ValueLists, and "b\n" and "<b>" bring escaping into play.
  const FieldRef sorted_plain[] = {
      {"body", std::string_view("a")},      {"body", std::string_view("b\n")},
      {"header", NameValues(pairs)},        {"res_status", std::int64_t{404}},
      {"stack", std::string_view("extra")}, {"trace_id", std::string_view("extra wins")},
      {"user_id", std::string_view("")},    {"version", std::string_view("x")},
      {"zz", std::string_view("last")}};
  const contextx::Context every = NewStackContext(
      NewTagContext(NewUserIDContext(NewTraceIDContext(empty, "t-1"), "u-1"), "__main__"),
      stack_error);
  struct Case {
    const char* name;
    contextx::Context ctx;
    std::string tag;
    std::span<const FieldRef> extra;
  } cases[] = {
      {"empty context", empty, "__request__", {}},
      {"empty context, extras", empty, "__request__", extras},
      {"every binding, a tag replaced", every, "__request__", extras},
      {"every binding, sorted extras", every, "__request__", sorted},
      {"empty context, sorted extras", empty, "__request__", sorted},
      {"every binding, sorted extras, none reserved", every, "__request__", sorted_plain},
      {"empty context, sorted extras, none reserved", empty, "__request__", sorted_plain},
      {"trace id, sorted extras, none reserved", NewTraceIDContext(empty, "t-2"), "__request__",
       sorted_plain},
      {"empty tag hides the bound one", NewTagContext(NewTraceIDContext(empty, "t"), "a"), "",
       std::span<const FieldRef>(extras, 2)},
      {"empty trace id", NewTraceIDContext(empty, ""), "x", std::span<const FieldRef>(extras, 1)},
  };
  for (const char* format : {"json", "text"}) {
    SetFormatter(format);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(format) + ": " + c.name);
      const std::span<const FieldRef> extra = c.extra;
      const std::string before = Text();
      // The longer way supplies the expectation: it binds the tag to the context and builds an
      // entry. The direct call must then add the same bytes again, which works because the manual
      // clock stands still and both lines carry one stamp.
      WithContext(NewTagContext(c.ctx, c.tag)).LogWith(kInfo, extra, "[http] /x-GET");
      const std::string expected = Text().substr(before.size());
      // Without this check, two paths that both wrote nothing would compare as equal.
      ASSERT_THAT(expected, HasSubstr("[http] /x-GET"));
      LogTaggedWith(c.ctx, c.tag, kInfo, extra, "[http] /x-GET");
      // The direct call's line starts behind the expected one: with 500 bytes before and an
      // expected line of 120, at offset 620.
      EXPECT_EQ(Text().substr(before.size() + expected.size()), expected);
    }
  }
  const std::string before = Text();
  // The direct path has to honour the threshold as well, leaving the output byte for byte as it
  // was.
  SetLevel(kWarning);
  LogTaggedWith(empty, "t", kInfo, {}, "below the threshold");
  EXPECT_EQ(Text(), before);
}

// Each kind of binding has a key of its own: one never reads as another.
TEST_F(LoggerTest, EachBindingHasItsOwnKey) {
  const contextx::Context empty;
  // A reader that finds no binding of its own returns an empty string, or null for the stack. The
  // bound values are not empty, so a shared key would show up.
  EXPECT_EQ(FromTagContext(NewTraceIDContext(empty, "t")), "");
  EXPECT_EQ(FromUserIDContext(NewTraceIDContext(empty, "t")), "");
  EXPECT_EQ(FromTraceIDContext(NewTagContext(empty, "t")), "");
  EXPECT_EQ(FromStackContext(NewTagContext(empty, "t")), nullptr);
  EXPECT_EQ(FromTraceIDContext(NewStackContext(empty, errors::Plain("e"))), "");
  // contextx has a trace id of its own under a different key, so neither module's reader sees what
  // the other one bound.
  EXPECT_EQ(contextx::FromTraceID(NewTraceIDContext(empty, "t")), "");
  EXPECT_EQ(FromTraceIDContext(contextx::NewTraceID(empty, "t")), "");
}

TEST_F(LoggerTest, EntriesAreValues) {
  // WithField and WithFields return a new entry and leave the one they are called on alone: base
  // keeps a=1 although more replaces it with 2.
  const Entry base = WithContext().WithField("a", std::string("1"));
  const Entry more = base.WithFields({{"a", std::string("2")}, {"b", std::int64_t{3}}});
  EXPECT_EQ(base.fields().size(), 2u);  // version and a
  EXPECT_EQ(std::get<std::string>(base.fields().at("a")), "1");
  EXPECT_EQ(std::get<std::string>(more.fields().at("a")), "2");
  EXPECT_EQ(std::get<std::int64_t>(more.fields().at("b")), 3);
  more.Infof("with {} fields", 3);
  // Fields follow the message in name order, not in the order they were added: version was there
  // first and is printed last.
  EXPECT_EQ(Text(),
            "time=\"2024-03-05T06:07:09Z\" level=info msg=\"with 3 fields\" a=2 b=3 "
            "version=v3.0.1\n");
}

TEST_F(LoggerTest, FormatterSelection) {
  struct Case {
    const char* format;
    bool json;
  } cases[] = {{"json", true}, {"JSON", false}, {"text", false}, {"", false}, {" json", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    SetFormatter(c.format);
    const std::size_t before = Text().size();
    Entry().Info("a<b");
    const std::string line = Text().substr(before);
    if (c.json) {
      // JSON keys come in name order, and "<" is written as a Unicode escape; the text layout
      // leaves it alone.
      EXPECT_EQ(line,
                "{\"level\":\"info\",\"msg\":\"a\\u003cb\",\"time\":\"2024-03-05T06:07:09Z\"}\n");
    } else {
      EXPECT_EQ(line, "time=\"2024-03-05T06:07:09Z\" level=info msg=\"a<b\"\n");
    }
  }
}

TEST_F(LoggerTest, RefusedWriteIsReportedOnStandardErrorAndLoggingGoesOn) {
  SetOutput(std::make_shared<RefusingOutput>());
  ::testing::internal::CaptureStderr();
  Errorf("one");
  Errorf("two");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Each failed line is reported, not just the first, with the output's own reason behind a fixed
  // prefix.
  EXPECT_EQ(err, "Failed to write to log, disk full\nFailed to write to log, disk full\n");
  // Installing a working output is enough to recover; the logger keeps no failed state.
  SetOutput(output_);
  Errorf("three");
  EXPECT_THAT(Text(), HasSubstr("msg=three"));
}

// A start-up failure reaches standard error (a supervisor's journal) once, whatever the output,
// layout and level say; the configured output keeps its own line.
TEST_F(LoggerTest, LogAlsoToStderrReachesStandardErrorOnce) {
  const std::string text_line =
      "time=\"2024-03-05T06:07:09Z\" level=error msg=\"Mongo客户端Ping错误: down\" tag=__main__ "
      "version=v3.0.1\n";
  struct Case {
    const char* name;
    bool output_is_stderr;
    const char* format;
    int level;
    std::string on_stderr;
    // Tells whether the fixture's string grew. It is false as well when standard error is the
    // output, because the string is not installed then.
    bool in_output;
  } cases[] = {
      {"a file, text", false, "", kInfo, text_line, true},
      {"a file, JSON: standard error gets the text layout", false, "json", kInfo, text_line, true},
      {"a level that drops errors", false, "", kPanic, text_line, false},
      {"standard error itself: written once", true, "", kInfo, text_line, false},
      {"standard error in JSON: written once, as configured", true, "json", kInfo,
       "{\"level\":\"error\",\"msg\":\"Mongo客户端Ping错误: down\",\"tag\":\"__main__\","
       "\"time\":\"2024-03-05T06:07:09Z\",\"version\":\"v3.0.1\"}\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetOutput(c.output_is_stderr ? Stderr() : output_);
    SetFormatter(c.format);
    SetLevel(c.level);
    const std::size_t before = Text().size();
    ::testing::internal::CaptureStderr();
    WithContext(NewTagContext({}, "__main__")).LogAlsoToStderr(kError, "Mongo客户端Ping错误: down");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.on_stderr);
    EXPECT_EQ(Text().size() > before, c.in_output);
  }
}

// Several threads log at once: every line must come out whole and parse as one JSON object.
TEST_F(LoggerTest, ConcurrentWritersNeverInterleave) {
  // mkstemp replaces the X's in place, so this has to be a writable array; the same buffer later
  // names the file for reading and removal.
  char path[] = "/tmp/logger-test-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  SetOutput(std::make_shared<ChunkedFileOutput>(fd));
  SetFormatter("json");
  SetClock(nullptr);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Letter and length both depend on the thread: thread 0 logs 100 times "a", thread 3 logs
      // 211 times "d". A mixed line therefore shows up by its content.
      const std::string padding(100 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        // The trace id carries the thread's number and "i" the line's position, from which the
        // check below works out who wrote a line and when in its sequence.
        WithContext(NewTraceIDContext(contextx::Context(), std::to_string(t)))
            .WithField("i", std::int64_t{i})
            .Infof("{}", padding);
      }
    });
  }
  // The file is read only after the writers have ended, so it must hold all 4 * 300 = 1200 lines.
  for (std::thread& thread : threads) thread.join();

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::close(fd);
  ::unlink(path);
  const std::vector<std::string> lines = Lines(text.str());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // One counter for each thread, since lines of different threads may alternate in any order.
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    // The last argument turns exceptions off: a damaged line yields a discarded value, and the
    // assertion can then print it.
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(entry.is_discarded()) << line;
    const int t = std::stoi(entry["trace_id"].get<std::string>());
    EXPECT_EQ(entry["msg"].get<std::string>(), std::string(100 + t * 37, 'a' + t));
    EXPECT_EQ(entry["i"].get<int>(), next[t]++);  // each thread's lines in its own order
  }
}

// An output that records each write: when it was stamped and what it carried.
class RecordingOutput final : public Output {
 public:
  struct Write {
    system_clock::time_point when;
    std::string lines;
  };
  bool Write(std::string_view line, std::string& reason) override {
    // Stamps with the system clock, not the test's manual one, so "when" is comparable to test
    // times only for writes that arrive through WriteAt.
    return WriteAt(system_clock::now(), line, reason);
  }
  bool WriteAt(system_clock::time_point when, std::string_view lines, std::string&) override {
    // The flusher may write from its own thread while the test reads the list.
    std::lock_guard lock(mutex_);
    writes_.push_back({when, std::string(lines)});
    return true;
  }
  // Returns a copy, so a test can look through it while writes go on. The method Write hides the
  // struct of the same name, hence "struct Write" in the type.
  std::vector<struct Write> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::vector<struct Write> writes_;
};

TEST_F(LoggerTest, BatchesWaitGoOutInOrderAndNeverSpanAMinute) {
  auto output = std::make_shared<RecordingOutput>();
  SetOutput(output);
  // Starts exactly on a minute, so 59 seconds later is still the same minute and one second more
  // begins the next.
  const auto now =
      std::make_shared<clock::ManualClock>(system_clock::from_time_t(1709618820));  // 06:07:00
  SetClock(now);
  SetBatching(true, std::chrono::hours(1));               // no flusher round during the test
  std::thread([] { Infof("unbatched thread"); }).join();  // written at once
  ASSERT_EQ(output->writes().size(), 1u);
  // A batch belongs to the thread that asked for it, so a thread of its own keeps this one apart
  // from the main thread. A failed ASSERT leaves just the lambda, and the join still takes place.
  std::thread([&] {
    BatchThisThread();
    Infof("one");
    Infof("two");
    EXPECT_EQ(output->writes().size(), 1u);  // "one" and "two" wait in the thread's batch
    now->Advance(std::chrono::seconds(59));
    Infof("three");
    now->Advance(std::chrono::seconds(1));  // the next minute: the batch so far goes out first
    Infof("four");
    WithContext().Warnf("five");  // at once, after what waited before it
    Infof("six");
    // Four writes by now: the unbatched line; "one", "two" and "three" together; "four", pushed
    // out by the warning; and "five". "six" still waits.
    const auto written = output->writes();
    ASSERT_EQ(written.size(), 4u);
    // The batch carries 06:07:00, when its first line was logged, though it went out at 06:08:00.
    // An output that chooses its file by this time puts the lines into the period they belong to.
    EXPECT_EQ(written[1].when, system_clock::from_time_t(1709618820));
    EXPECT_EQ(Lines(written[1].lines).size(), 3u);
    EXPECT_NE(written[1].lines.find("msg=three"), std::string::npos);
    EXPECT_NE(written[2].lines.find("msg=four"), std::string::npos);
    EXPECT_NE(written[3].lines.find("msg=five"), std::string::npos);
    Flush();
    ASSERT_EQ(output->writes().size(), 5u);
    EXPECT_NE(output->writes()[4].lines.find("msg=six"), std::string::npos);
    Infof("seven");
    SetBatching(false);  // writes out what waits
    ASSERT_EQ(output->writes().size(), 6u);
    Infof("eight");  // unbatched again: out at once
    EXPECT_EQ(output->writes().size(), 7u);
  }).join();
}

TEST_F(LoggerTest, TheFlusherHandsOutWaitingLinesWithinItsInterval) {
  auto output = std::make_shared<RecordingOutput>();
  SetOutput(output);
  SetClock(nullptr);
  SetBatching(true);
  const auto logged = std::chrono::steady_clock::now();
  std::thread([] {
    BatchThisThread();
    Infof("from another thread");
  }).join();  // its batch went out as it ended
  EXPECT_EQ(output->writes().size(), 1u);
  BatchThisThread();
  Infof("waits");
  // Polls instead of sleeping for a fixed time, so the test ends as soon as the flusher has
  // written. After two seconds the loop gives up and the assertion below reports the missing
  // write; the steady clock keeps changes of the system time out of that limit.
  while (output->writes().size() < 2 &&
         std::chrono::steady_clock::now() - logged < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(output->writes().size(), 2u);
  EXPECT_NE(output->writes()[1].lines.find("msg=waits"), std::string::npos);
}

}  // namespace
}  // namespace svc::logger
