/*
 * Checks what set-up does to the shared logger by logging real lines and looking where they
 * arrive: in a string, on a captured standard stream or in a rotated file. The logger is global,
 * so the fixture puts it into a known state before each test and back to its defaults afterwards.
 * Successful set-up turns batching on, so a test has to flush, or run the returned clean-up,
 * before it looks for a line. The last tests compare converted options and warning texts without
 * logging.
 */
#include "service/logger/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "service/logger/logger.h"

namespace svc::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts every test from the logger's defaults, with output going to a string.
class NewLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    output_ = std::make_shared<logger::StringOutput>();
    logger::SetOutput(output_);
    logger::SetFormatter("");
    logger::SetLevel(logger::kInfo);
  }
  // Batching ends first, while the test's own output is still set, so waiting lines do not end up
  // on standard error. The directory goes last, once the logger no longer writes to a file in it.
  void TearDown() override {
    logger::SetBatching(false);
    logger::SetOutput(logger::Stderr());
    logger::SetFormatter("");
    logger::SetLevel(logger::kInfo);
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string TempDir() {
    char dir[] = "/tmp/new-logger-test-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    return dir_;
  }

  std::shared_ptr<logger::StringOutput> output_;
  std::string dir_;
};

TEST_F(NewLoggerTest, LevelAndFormat) {
  // Info is level 4, so a limit of 0 drops the line and one of 100 lets it through.
  struct Case {
    const char* name;
    int level;
    const char* format;
    bool info_written;
    bool json;
  } cases[] = {
      {"no level writes only level 0", 0, "", false, false},
      {"info level", 4, "text", true, false},
      {"json", 4, "json", true, true},
      {"JSON in capitals is text", 4, "JSON", true, false},
      {"above 6 enables everything", 100, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Log settings;
    settings.Level = c.level;
    settings.Format = c.format;
    errors::Result<errors::Cleanup> result = NewLogger(settings);
    ASSERT_TRUE(result.ok());
    // The string collects the lines of all cases, so only the text after this mark belongs to the
    // current one.
    const std::size_t before = output_->contents().size();
    logger::Infof("hello");
    logger::Flush();  // NewLogger turned batching on
    const std::string line = output_->contents().substr(before);
    EXPECT_EQ(!line.empty(), c.info_written);
    // With level 0 there is no line and so no first character to look at. A JSON line starts with
    // a brace, a text line does not.
    if (!line.empty()) {
      EXPECT_EQ(line[0] == '{', c.json);
    }
  }
}

// A value that is not matched exactly leaves the current output alone, which here is the string;
// "kept" therefore means that the line arrived there.
TEST_F(NewLoggerTest, OutputIsChangedOnlyByExactValues) {
  struct Case {
    const char* output;
    const char* output_file;
    bool kept;
  } cases[] = {
      {"", "", true},        {"File", "/tmp/x", true}, {"file", "", true},    {"STDOUT", "", true},
      {"console", "", true}, {"stderr", "", false},    {"stdout", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // Cases that match replace the output, so it is set again before each one.
    logger::SetOutput(output_);
    config::Log settings;
    settings.Level = 4;
    settings.Output = c.output;
    settings.OutputFile = c.output_file;
    ASSERT_TRUE(NewLogger(settings).ok());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const std::size_t before = output_->contents().size();
    logger::Infof("where");
    logger::Flush();  // NewLogger turned batching on
    // The flush has to come before the captures end, or the line would still be waiting in its
    // batch and be missing from both texts.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(output_->contents().size() > before, c.kept);
    // Both streams are checked in each case, so a line on the wrong one fails as well. For "File"
    // it must appear on neither.
    EXPECT_EQ(out.find("msg=where") != std::string::npos, std::string(c.output) == "stdout");
    EXPECT_EQ(err.find("msg=where") != std::string::npos, std::string(c.output) == "stderr");
  }
}

TEST_F(NewLoggerTest, FileOutputWritesThroughTheRotatedFile) {
  const std::string dir = TempDir();
  config::Log settings;
  settings.Level = 4;
  settings.Format = "json";
  settings.Output = "file";
  settings.OutputFile = dir + "/logs/app.log";
  settings.RotationTime = 60;
  errors::Result<errors::Cleanup> result = NewLogger(settings);
  ASSERT_TRUE(result.ok());
  // The result has to hold a function that can be called, as it is run below.
  ASSERT_TRUE(result.value());
  logger::Infof("to the file");
  result.value()();  // does nothing: the file stays open and in use
  // Batching is off by now, so this line is written without a flush and can be read from the file
  // right away.
  logger::Infof("after clean-up");

  struct stat info {};
  ASSERT_EQ(::lstat(settings.OutputFile.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  // Opening the configured path follows the link to the dated file, so this also shows that a
  // reader of OutputFile finds the current log.
  std::ifstream in(settings.OutputFile);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("\"msg\":\"to the file\""));
  EXPECT_THAT(text.str(), HasSubstr("\"msg\":\"after clean-up\""));
  EXPECT_EQ(output_->contents(), "");
}

// Level 5 lets debug lines through and the layout is JSON, so one debug line that reaches the
// string in JSON shows that level and layout were applied while the output stayed.
TEST_F(NewLoggerTest, BuildFailuresLeaveTheOutputAlone) {
  struct Case {
    const char* name;
    int max_age;
    unsigned rotation_count;
    const char* output_file;
    const char* message;
  } cases[] = {
      {"both limits", 60, 3, "/tmp/app.log", "options MaxAge and RotationCount cannot be both set"},
      {"unknown conversion", 0, 0, "/tmp/app%Q.log", "invalid strftime pattern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Log settings;
    settings.Level = 5;
    settings.Format = "json";
    settings.Output = "file";
    settings.OutputFile = c.output_file;
    settings.MaxAge = c.max_age;
    settings.RotationCount = c.rotation_count;
    errors::Result<errors::Cleanup> result = NewLogger(settings);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error()->Error(), StartsWith(c.message));
    logger::Debugf("still here");  // level and layout were applied before the failure
    logger::Flush();
    EXPECT_THAT(output_->contents(), HasSubstr("{\"level\":\"debug\",\"msg\":\"still here\""));
  }
}

// Lines go out in batches (NewLogger turns batching on): every batch that cannot be written is
// reported.
TEST_F(NewLoggerTest, UnwritableLogDirectoryFailsEveryBatch) {
  // Set-up succeeds although the path cannot work, because the file is opened only when the first
  // batch is written. The flush after each line makes it a batch of its own, which is why the same
  // message is expected twice.
  const std::string dir = TempDir();
  std::ofstream(dir + "/plain") << "a file, not a directory";
  config::Log settings;
  settings.Level = 4;
  settings.Output = "file";
  settings.OutputFile = dir + "/plain/logs/app.log";
  errors::Result<errors::Cleanup> result = NewLogger(settings);
  ASSERT_TRUE(result.ok());
  ::testing::internal::CaptureStderr();
  logger::Infof("one");
  logger::Flush();
  logger::Infof("two");
  logger::Flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string expected = "Failed to write to log, failed to create directory " + dir +
                               "/plain/logs: Not a directory\n";
  EXPECT_EQ(err, expected + expected);
}

// Durations compare by length whatever their unit, so the seconds in the options can be checked
// against hours.
TEST_F(NewLoggerTest, RotateOptionsFromTheSettings) {
  config::Log settings;
  settings.OutputFile = "/var/log/nimbrel/app.log";
  settings.MaxAge = 1440;
  settings.RotationTime = 60;
  settings.RotationSize = 1000;
  settings.RotationCount = 0;
  const RotateOptions options = RotateOptionsFor(settings);
  EXPECT_EQ(options.pattern, "/var/log/nimbrel/app.log.%Y%m%d%H%M");
  EXPECT_EQ(options.link_name, "/var/log/nimbrel/app.log");
  EXPECT_EQ(options.max_age, std::chrono::hours(24));
  EXPECT_EQ(options.rotation_time, std::chrono::hours(1));
  EXPECT_EQ(options.rotation_size, 1000);
  EXPECT_EQ(options.rotation_count, 0u);
}

// Needs no fixture, as the function only reads the settings and returns texts. Empty values count
// as not given and bring no warning, unlike values that are merely misspelt.
TEST(IgnoredLogSettingsTest, WhatNewLoggerWouldNotTakeAsWritten) {
  struct Case {
    const char* name;
    int level;
    const char* format;
    const char* output;
    const char* output_file;
    std::vector<std::string> want;
  } cases[] = {
      {"as meant", 4, "json", "file", "/l", {}},
      {"absent", 0, "", "", "", {}},
      {"text layout, standard output", 6, "text", "stdout", "", {}},
      {"output in capitals",
       4,
       "",
       "File",
       "/l",
       {"Log.Output \"File\" is none of stdout, stderr, file (exact case): the log goes to "
        "standard error"}},
      {"file without a path",
       4,
       "",
       "file",
       "",
       {"Log.Output file without Log.OutputFile: the log goes to standard error"}},
      {"layout in capitals and level 9",
       9,
       "JSON",
       "stderr",
       "",
       {"Log.Format \"JSON\" is neither json nor text: lines are written in the text layout",
        "Log.Level 9 is above 6 (trace): it logs as 6"}},
      {"negative level", -1, "", "", "", {"Log.Level -1 is below 0 (panic): nothing is logged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Log settings;
    settings.Level = c.level;
    settings.Format = c.format;
    settings.Output = c.output;
    settings.OutputFile = c.output_file;
    // The order counts too: the layout warning comes before the one about the level.
    EXPECT_EQ(IgnoredLogSettings(settings), c.want);
  }
}

}  // namespace
}  // namespace svc::logger
