/*
 * Drives the rotating writer against real files in a fresh temporary directory and checks names,
 * contents, links, modes and what clean-up leaves. The fixture hands the writer a clock that reads
 * a shared time point, so a test moves time by assigning to it between writes, and a runner that
 * performs clean-up inside the write, so the directory can be listed right after. A writer opens
 * nothing before its first write, so old logs, locks or directories placed before that write are
 * what the first switch finds. Expected names rest on the start instant and on the zone that
 * set-up puts in place.
 */
#include "service/logger/rotate_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace svc::logger {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 2024-03-05T14:07:09Z.
const system_clock::time_point kStart = system_clock::from_time_t(1709647629);

// A file that cannot be opened reads as an empty string, so a match with non-empty text also
// proves that the file exists. Symbolic links are followed.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives the text stored in the link without resolving it, so a relative target can be told from an
// absolute one. readlink adds no terminating null, hence the explicit length. A missing path, or
// one that is not a link, gives an empty string.
std::string ReadLink(const std::string& path) {
  char target[4096];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  return length < 0 ? "" : std::string(target, length);
}

// Creates or truncates the file, then sets its times; the order matters because the write itself
// would set the modification time to now. The default is the machine's clock, not the hand-driven
// one, so on a machine whose date is past kStart such a file looks newer than the test's present
// and no age limit reaches it.
void Touch(const std::string& path, system_clock::time_point modified = system_clock::now()) {
  std::ofstream(path) << "x";
  const auto since_epoch = std::chrono::duration_cast<seconds>(modified.time_since_epoch());
  timeval times[2] = {{since_epoch.count(), 0}, {since_epoch.count(), 0}};
  ::utimes(path.c_str(), times);
}

// A temporary directory, UTC as the local zone, a hand-driven clock, and clean-ups that run
// at once so their effect can be checked right after the write that caused them.
class RotateWriterTest : public ::testing::Test {
 protected:
  // The zone is set again before each test because setenv changes the whole process, and some
  // tests below leave another zone behind.
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/rotate-writer-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    now_ = std::make_shared<system_clock::time_point>(kStart);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Options that build as they are: hourly files with the link beside them. At kStart the default
  // name gives app.log.202403051400. The name may hold a directory, as in "case0/app.log". Count
  // and age limits stay 0, so the 7-day age limit applies unless a test sets one of them.
  RotateOptions Options(std::string name = "app.log") {
    RotateOptions options;
    options.pattern = dir_ + "/" + name + ".%Y%m%d%H%M";
    options.link_name = dir_ + "/" + name;
    options.rotation_time = hours(1);
    // The capture copies the pointer, not the time, so a later assignment to *now_ is seen by a
    // writer that already exists.
    options.clock = [now = now_] { return *now; };
    options.run_in_background = [](std::function<void()> task) { task(); };
    return options;
  }

  // A build error is recorded as a test failure. The message is read only when the check fails, so
  // a null err is not dereferenced.
  std::shared_ptr<RotateWriter> Make(RotateOptions options) {
    std::shared_ptr<RotateWriter> writer;
    errors::Error err = RotateWriter::New(std::move(options), writer);
    EXPECT_EQ(err, nullptr) << err->Error();
    return writer;
  }

  // For writes that must succeed. Tests that expect a failure call the writer directly and look at
  // the reason themselves.
  void Write(RotateWriter& writer, std::string_view line) {
    std::string reason;
    EXPECT_TRUE(writer.Write(line, reason)) << reason;
  }

  // The names in the directory, sorted.
  std::vector<std::string> Names(const std::string& sub = "") const {
    // A directory that cannot be opened gives an empty list. Links and lock files are listed like
    // other entries, so an exact comparison also notices leftovers.
    std::vector<std::string> names;
    DIR* dir = ::opendir((dir_ + sub).c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order. Sorting compares characters, so "app.log" comes before
    // "app.log.2024..." and a suffix ".10" before ".9"; expected lists have to follow that order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Has no trailing slash; the code that builds paths from it adds one.
  std::string dir_;
  // Shared with the clock of each writer built from Options. Assign to the time point, not to the
  // pointer: a new pointer would leave existing writers on the old time.
  std::shared_ptr<system_clock::time_point> now_;
};

// The link is absent too, as the directory stays empty until something is written.
TEST_F(RotateWriterTest, NothingIsOpenedWhenBuilt) {
  auto writer = Make(Options());
  EXPECT_TRUE(Names().empty());
  EXPECT_EQ(writer->current_file(), "");
}

// With hourly periods 14:07:09 and 14:59:59 both round down to 14:00 and share a file. Exactly
// 15:00:00 already belongs to the next period, so the boundary counts as its start.
TEST_F(RotateWriterTest, NamesFollowTheRotationPeriod) {
  auto writer = Make(Options());
  Write(*writer, "a\n");
  *now_ = kStart + minutes(52) + seconds(50);  // 14:59:59
  Write(*writer, "b\n");
  *now_ = kStart + minutes(52) + seconds(51);  // 15:00:00
  Write(*writer, "c\n");
  EXPECT_THAT(Names(), ElementsAre("app.log", "app.log.202403051400", "app.log.202403051500"));
  EXPECT_EQ(ReadFile(dir_ + "/app.log.202403051400"), "a\nb\n");
  EXPECT_EQ(ReadFile(dir_ + "/app.log.202403051500"), "c\n");
  EXPECT_EQ(writer->current_file(), dir_ + "/app.log.202403051500");
}

// Without rounding, the name changes whenever the finest conversion of the pattern does, here the
// minute. Files appear only for minutes in which something is written, so 14:09 to 14:11 leave no
// empty ones.
TEST_F(RotateWriterTest, WithoutRotationTimeEveryMinuteHasItsFile) {
  RotateOptions options = Options();
  options.rotation_time = seconds(0);
  auto writer = Make(options);
  Write(*writer, "a\n");         // 14:07:09
  *now_ = kStart + seconds(50);  // 14:07:59
  Write(*writer, "b\n");
  *now_ = kStart + seconds(51);  // 14:08:00
  Write(*writer, "c\n");
  *now_ = kStart + minutes(5);  // 14:12:09, nothing logged in between
  Write(*writer, "d\n");
  EXPECT_THAT(Names(), ElementsAre("app.log", "app.log.202403051407", "app.log.202403051408",
                                   "app.log.202403051412"));
  EXPECT_EQ(ReadFile(dir_ + "/app.log.202403051407"), "a\nb\n");
}

// In TZ notation the sign is reversed, so CST-8 is eight hours ahead of UTC. Rounding in UTC would
// start the one-day period at 00:00Z on the 4th, which is 08:00 local time, and give 202403040800
// instead of local midnight on the 5th. In the last case 04:44 rounds down to 04:30.
TEST_F(RotateWriterTest, PeriodsAreCountedInLocalWallClockTime) {
  setenv("TZ", "CST-8", 1);
  tzset();
  struct Case {
    const char* name;
    seconds period;
    system_clock::time_point when;
    const char* file;
  } cases[] = {
      // 2024-03-04T20:30Z is 04:30 on the 5th in UTC+8: a day starts at local midnight.
      {"one day", hours(24), system_clock::from_time_t(1709584200), "app.log.202403050000"},
      {"six hours", hours(6), system_clock::from_time_t(1709584200), "app.log.202403050000"},
      {"one hour", hours(1), system_clock::from_time_t(1709584200), "app.log.202403050400"},
      {"fifteen minutes", minutes(15), system_clock::from_time_t(1709584200 + 14 * 60),
       "app.log.202403050430"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RotateOptions options = Options();
    options.rotation_time = c.period;
    *now_ = c.when;
    // Each case needs its own writer because the period is fixed when it is built. The first two
    // cases lead to the same file, which the second one appends to, so the name is checked and not
    // the content.
    auto writer = Make(options);
    Write(*writer, "x\n");
    EXPECT_EQ(writer->current_file(), dir_ + "/" + c.file);
  }
}

// The same instant names another file once the local zone changes: the writer must not keep the
// name it made for the earlier zone.
TEST_F(RotateWriterTest, ZoneChangeAtTheSameInstantSwitchesFiles) {
  auto writer = Make(Options());
  Write(*writer, "utc\n");  // 14:07:09 UTC
  // The clock is left alone here, so nothing but the zone can cause the switch.
  setenv("TZ", "CST-8", 1);
  tzset();
  Write(*writer, "cst\n");  // 22:07:09 in UTC+8
  EXPECT_THAT(Names(), ElementsAre("app.log", "app.log.202403051400", "app.log.202403052200"));
  EXPECT_EQ(ReadFile(dir_ + "/app.log.202403051400"), "utc\n");
  EXPECT_EQ(ReadFile(dir_ + "/app.log.202403052200"), "cst\n");
}

// The limit is compared with what the file holds before a line is added, and a line is not split.
// At 6 bytes the file is below 10, so the second line still goes in and makes it 12; the third
// line finds 12 and starts ".1". Five lines therefore spread as two, two and one.
TEST_F(RotateWriterTest, SizeLimitStartsGenerations) {
  RotateOptions options = Options();
  options.rotation_size = 10;
  auto writer = Make(options);
  for (int i = 0; i < 5; ++i) Write(*writer, "12345\n");  // 6 bytes each
  EXPECT_THAT(Names(), ElementsAre("app.log", "app.log.202403051400", "app.log.202403051400.1",
                                   "app.log.202403051400.2"));
  EXPECT_EQ(ReadFile(dir_ + "/app.log.202403051400"), "12345\n12345\n");
  EXPECT_EQ(ReadFile(dir_ + "/app.log.202403051400.1"), "12345\n12345\n");
  EXPECT_EQ(ReadFile(dir_ + "/app.log.202403051400.2"), "12345\n");
  EXPECT_EQ(ReadLink(dir_ + "/app.log"), "app.log.202403051400.2");

  *now_ = kStart + hours(1);  // a new period starts with the plain name again
  Write(*writer, "next\n");
  EXPECT_EQ(writer->current_file(), dir_ + "/app.log.202403051500");
}

TEST_F(RotateWriterTest, GenerationIsTheLowestFreeNumberAboveTheOneInUse) {
  RotateOptions options = Options();
  // Each line here is longer than this limit, so every write after the first has to start a new
  // file.
  options.rotation_size = 1;
  Touch(dir_ + "/app.log.202403051400.2");
  auto writer = Make(options);
  Write(*writer, "a\n");  // plain name
  Write(*writer, "b\n");  // .1
  Write(*writer, "c\n");  // .2 exists: .3
  EXPECT_EQ(ReadFile(dir_ + "/app.log.202403051400.1"), "b\n");
  EXPECT_EQ(ReadFile(dir_ + "/app.log.202403051400.2"), "x");
  EXPECT_EQ(ReadFile(dir_ + "/app.log.202403051400.3"), "c\n");
}

// Bytes already on disk count towards the limit. "full\n" is 5 bytes against a limit of 4, so the
// first write goes to ".1". In the second half "ab" is 2 bytes, below the limit, so the line is
// appended although it brings the file to 4.
TEST_F(RotateWriterTest, AFullFileLeftByAnEarlierRunIsNotAppendedTo) {
  RotateOptions options = Options();
  options.rotation_size = 4;
  std::ofstream(dir_ + "/app.log.202403051400") << "full\n";
  auto writer = Make(options);
  Write(*writer, "a\n");
  EXPECT_EQ(writer->current_file(), dir_ + "/app.log.202403051400.1");
  EXPECT_EQ(ReadFile(dir_ + "/app.log.202403051400"), "full\n");

  auto second = Make(options);  // a file below the limit is appended to
  // The second writer has not opened anything yet, so this file is in place before it first looks
  // at the 15:00 name.
  std::ofstream(dir_ + "/app.log.202403051500") << "ab";
  *now_ = kStart + hours(1);
  Write(*second, "c\n");
  EXPECT_EQ(ReadFile(dir_ + "/app.log.202403051500"), "abc\n");
}

TEST_F(RotateWriterTest, LinkFollowsTheCurrentFile) {
  auto writer = Make(Options());
  Write(*writer, "a\n");
  struct stat info {};
  // lstat describes the link itself, where stat would follow it and report the regular file behind
  // it.
  ASSERT_EQ(::lstat((dir_ + "/app.log").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(ReadLink(dir_ + "/app.log"), "app.log.202403051400");
  *now_ = kStart + hours(1);
  Write(*writer, "b\n");
  EXPECT_EQ(ReadLink(dir_ + "/app.log"), "app.log.202403051500");
  EXPECT_EQ(ReadFile(dir_ + "/app.log"), "b\n");
  // No helper name may remain once the write returns. This can be checked without waiting because
  // the fixture runs clean-up inside the write.
  EXPECT_THAT(Names(), ::testing::Not(::testing::Contains(HasSubstr("_symlink"))));
  EXPECT_THAT(Names(), ::testing::Not(::testing::Contains(HasSubstr("_lock"))));
}

// From another directory a bare file name would not resolve, so the link has to hold the full
// path. Neither "links" nor "2024" exists beforehand, so the write also has to create both
// directories.
TEST_F(RotateWriterTest, LinkInAnotherDirectoryHoldsAnAbsolutePath) {
  RotateOptions options = Options();
  options.pattern = dir_ + "/%Y/app.log.%Y%m%d%H%M";
  options.link_name = dir_ + "/links/app.log";
  auto writer = Make(options);
  Write(*writer, "a\n");
  EXPECT_EQ(ReadLink(dir_ + "/links/app.log"), dir_ + "/2024/app.log.202403051400");
  EXPECT_EQ(ReadFile(dir_ + "/links/app.log"), "a\n");
}

TEST_F(RotateWriterTest, ARealFileAtTheLinkPathIsKept) {
  std::ofstream(dir_ + "/app.log") << "precious\n";
  // Thirty days is past the default limit of 7, so a clean-up would remove this file. That it
  // survives shows that the failed link made the switch skip its clean-up, while the line itself
  // was still written.
  Touch(dir_ + "/app.log.old", kStart - hours(24 * 30));
  auto writer = Make(Options());
  ::testing::internal::CaptureStderr();
  Write(*writer, "a\n");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), StartsWith("failed to rotate"));
  EXPECT_EQ(ReadFile(dir_ + "/app.log"), "precious\n");
  EXPECT_EQ(ReadFile(dir_ + "/app.log.202403051400"), "a\n");
  EXPECT_THAT(Names(), ::testing::Contains("app.log.old"));  // no clean-up at this switch
}

TEST_F(RotateWriterTest, FileAndDirectoryModes) {
  // With a mask of 0 the modes the writer asks for reach the disk unchanged; a common mask such as
  // 022 would turn 0666 into 0644 and hide the difference. The mask belongs to the whole process,
  // so it is put back before the first ASSERT can leave the test.
  const mode_t old_mask = ::umask(0);
  RotateOptions options = Options();
  options.pattern = dir_ + "/a/b/app.log.%Y%m%d%H%M";
  auto writer = Make(options);
  Write(*writer, "a\n");
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat((dir_ + "/a/b/app.log.202403051400").c_str(), &info), 0);
  // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits, so an
  // unexpected special bit fails the check as well.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir_ + "/a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

// Each switch finds four countable names where three may stay, and the first by name goes: 0900 at
// 14:00, 1000 at 15:00 and 1400 at 16:00. The backup sorts after the digits and holds one of the
// three places for good, which leaves two for dated files.
TEST_F(RotateWriterTest, CountCleanupKeepsTheLastFilesByName) {
  RotateOptions options = Options();
  options.rotation_count = 3;
  Touch(dir_ + "/app.log.202403050900");
  Touch(dir_ + "/app.log.202403051000");
  Touch(dir_ + "/app.log.bak");                // a hand-made backup sorts last
  Touch(dir_ + "/app.log.202403051300_lock");  // someone else's lock: never counted
  // A link that shares the prefix is neither counted nor removed, even though its target is
  // removed and leaves it dangling.
  ASSERT_EQ(::symlink("app.log.202403050900", (dir_ + "/app.log.alias").c_str()), 0);
  Touch(dir_ + "/other.log.202403050800");  // another log: not ours
  auto writer = Make(options);
  for (int hour = 0; hour < 3; ++hour) {
    *now_ = kStart + hours(hour);
    Write(*writer, "x\n");
  }
  EXPECT_THAT(Names(), ElementsAre("app.log", "app.log.202403051300_lock", "app.log.202403051500",
                                   "app.log.202403051600", "app.log.alias", "app.log.bak",
                                   "other.log.202403050800"));
}

// By name, "x.10" sorts before "x.9": count clean-up must still keep the file being written.
TEST_F(RotateWriterTest, CountCleanupNeverRemovesTheFileBeingWritten) {
  RotateOptions options = Options();
  options.rotation_count = 2;
  options.rotation_size = 1;
  auto writer = Make(options);
  for (int i = 0; i <= 10; ++i) Write(*writer, "line " + std::to_string(i) + "\n");
  const std::string current = dir_ + "/app.log.202403051400.10";
  EXPECT_EQ(writer->current_file(), current);
  EXPECT_EQ(ReadFile(current), "line 10\n");
  Write(*writer, "line 11\n");  // opens .11; .10 may go now, but the new file stays
  EXPECT_EQ(ReadFile(dir_ + "/app.log.202403051400.11"), "line 11\n");
}

// Age runs from the modification time to the writer's clock; suffixes such as ".6days" carry no
// date that could be read. A backup made by hand gets no exception: at two hours old it goes under
// the one-hour limit and stays under the 7-day one.
TEST_F(RotateWriterTest, AgeCleanupRemovesOldFiles) {
  struct Case {
    const char* name;
    minutes max_age;
    std::vector<std::string> remaining;
  } cases[] = {
      {"an hour", minutes(60), {"app.log", "app.log.202403051400", "app.log.recent"}},
      {"both limits 0 means 7 days",
       minutes(0),
       {"app.log", "app.log.202403051400", "app.log.6days", "app.log.bak", "app.log.recent"}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, so files that survive one case do not show up in the
    // listing of the next.
    const std::string sub = "/case" + std::to_string(index++);
    ASSERT_EQ(::mkdir((dir_ + sub).c_str(), 0755), 0);
    Touch(dir_ + sub + "/app.log.recent", kStart - minutes(30));
    Touch(dir_ + sub + "/app.log.bak", kStart - hours(2));  // a hand-made backup
    Touch(dir_ + sub + "/app.log.6days", kStart - hours(24 * 6));
    Touch(dir_ + sub + "/app.log.8days", kStart - hours(24 * 8));
    // Options puts its own slash after the directory, so the leading one is cut: "/case0" becomes
    // "case0/app.log".
    RotateOptions options = Options(sub.substr(1) + "/app.log");
    options.max_age = c.max_age;
    auto writer = Make(options);
    Write(*writer, "x\n");
    EXPECT_EQ(Names(sub), c.remaining);
  }
}

TEST_F(RotateWriterTest, CleanupRunsInTheBackgroundByDefault) {
  RotateOptions options = Options();
  options.run_in_background = nullptr;
  options.rotation_count = 1;
  Touch(dir_ + "/app.log.202403050000");
  auto writer = Make(options);
  Write(*writer, "x\n");
  // The detached thread cannot be joined, so the test polls every 10 ms for about two seconds at
  // most. Two names remain only when the old file and the lock file are both gone. If that does
  // not happen in time, the check below fails and shows the listing.
  for (int i = 0; i < 200 && Names().size() != 2; ++i) ::usleep(10000);
  EXPECT_THAT(Names(), ElementsAre("app.log", "app.log.202403051400"));
}

// A process that ended during its clean-up (killed, or a start-up that failed meanwhile) leaves
// its lock file behind; the lock itself ended with it, so the next clean-up takes the file over.
TEST_F(RotateWriterTest, ALockFileLeftByAHolderThatDiedIsTakenOver) {
  RotateOptions options = Options();
  options.rotation_count = 1;
  Touch(dir_ + "/app.log.202403050000");
  // The file exists but no open descriptor holds a lock on it, so its mere presence must not count
  // as a held lock. The listing at the end shows that it is removed after use.
  Touch(dir_ + "/app.log.202403051400_lock");
  auto writer = Make(options);
  ::testing::internal::CaptureStderr();
  Write(*writer, "a\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(Names(), ElementsAre("app.log", "app.log.202403051400"));
}

// Two processes writing the same files switch together: the one whose clean-up finds the lock
// held leaves that switch to the holder, quietly, and cleans up at its next switch.
TEST_F(RotateWriterTest, ALockHeldElsewhereSkipsThatCleanupOnly) {
  RotateOptions options = Options();
  options.rotation_count = 1;
  Touch(dir_ + "/app.log.202403050000");
  const std::string lock = dir_ + "/app.log.202403051400_lock";
  const int held = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  // flock ties the lock to this one opening of the file. Another open of the same path conflicts
  // with it even inside one process, so the test can play the second process itself.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto writer = Make(options);
  ::testing::internal::CaptureStderr();
  Write(*writer, "a\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_THAT(Names(), ::testing::Contains("app.log.202403050000"));
  EXPECT_EQ(ReadLink(dir_ + "/app.log"), "app.log.202403051400");
  ::close(held);

  *now_ = kStart + hours(1);
  Write(*writer, "b\n");
  // The lock is named after the new file, so the second switch uses another lock than the first.
  // It removes both older logs, as one file may stay, and leaves the 14:00 lock file where its
  // holder left it.
  EXPECT_THAT(Names(), ElementsAre("app.log", "app.log.202403051400_lock", "app.log.202403051500"));
}

TEST_F(RotateWriterTest, ALockThatCannotBeCreatedSkipsThatCleanupOnly) {
  RotateOptions options = Options();
  options.rotation_count = 1;
  Touch(dir_ + "/app.log.202403050000");
  // Opening a directory for writing fails for another reason than a lock held elsewhere, so this
  // case is reported where the held lock stays quiet. The write still has to succeed.
  ASSERT_EQ(::mkdir((dir_ + "/app.log.202403051400_lock").c_str(), 0755), 0);  // not a file
  auto writer = Make(options);
  ::testing::internal::CaptureStderr();
  Write(*writer, "a\n");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              StartsWith("failed to rotate: failed to create lock file"));
  EXPECT_THAT(Names(), ::testing::Contains("app.log.202403050000"));
}

TEST_F(RotateWriterTest, BuildErrors) {
  struct Case {
    const char* name;
    // Changes options that would otherwise build, so the error can only come from what the case
    // sets.
    std::function<void(RotateOptions&)> change;
    const char* message;
  } cases[] = {
      {"both limits",
       [](RotateOptions& o) {
         o.max_age = minutes(10);
         o.rotation_count = 3;
       },
       "options MaxAge and RotationCount cannot be both set"},
      {"unknown conversion", [](RotateOptions& o) { o.pattern = "/tmp/x%Q.%Y"; },
       "invalid strftime pattern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RotateOptions options = Options();
    c.change(options);
    std::shared_ptr<RotateWriter> writer;
    errors::Error err = RotateWriter::New(options, writer);
    ASSERT_NE(err, nullptr);
    // Only the start is compared, because the pattern error goes on with details after the colon.
    EXPECT_THAT(err->Error(), StartsWith(c.message));
    EXPECT_EQ(writer, nullptr);
  }
}

TEST_F(RotateWriterTest, FilesThatCannotBeCreatedFailEachWrite) {
  // A regular file used as a parent directory makes creating the path fail, while a directory that
  // already has the log's name makes opening it fail. The two cases thus stop at different steps
  // and give different reasons.
  std::ofstream(dir_ + "/plain") << "not a directory";
  ASSERT_EQ(::mkdir((dir_ + "/app.log.202403051400").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string pattern;
    std::string reason;
  } cases[] = {
      {"directory below a file", dir_ + "/plain/sub/app.log.%Y",
       "failed to create directory " + dir_ + "/plain/sub: Not a directory"},
      {"name taken by a directory", dir_ + "/app.log.%Y%m%d%H%M",
       "failed to open file " + dir_ + "/app.log.202403051400: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RotateOptions options = Options();
    options.pattern = c.pattern;
    auto writer = Make(options);
    // The second attempt must fail with the same reason, which shows that a failed open leaves no
    // state behind that a later write would take for an open file.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string reason;
      EXPECT_FALSE(writer->Write("x\n", reason));
      EXPECT_EQ(reason, c.reason);
    }
  }
}

// The directory blocks only the 14:00 name, so the write succeeds once the clock reaches 15:00.
// The line that failed is not kept for later: the new file holds nothing but the second one.
TEST_F(RotateWriterTest, WritingResumesWhenTheFileCanBeCreatedAgain) {
  ASSERT_EQ(::mkdir((dir_ + "/app.log.202403051400").c_str(), 0755), 0);
  auto writer = Make(Options());
  std::string reason;
  EXPECT_FALSE(writer->Write("lost\n", reason));
  *now_ = kStart + hours(1);
  Write(*writer, "kept\n");
  EXPECT_EQ(ReadFile(dir_ + "/app.log"), "kept\n");
}

}  // namespace
}  // namespace svc::logger
