#include "service/web/middleware/stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "service/base/errors/throw_stack.h"

namespace svc::middleware {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(StackTest, ShortFunctionName) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"svc::db::Store::Find(int) const", "Store::Find"},
      {"void svc::db::Store<int>::Find<std::string>(std::string const&) [clone .cold]",
       "Store::Find"},
      {"std::vector<int, std::allocator<int> >::_M_range_check(unsigned long) const",
       "vector::_M_range_check"},
      {"svc::(anonymous namespace)::Route(svc::router::Context&) [clone .actor]", "svc::Route"},
      {"main", "main"},
      {"Run(int)", "Run"},
      {"ns::Run()::{lambda(svc::router::Context&)#2}::operator()(svc::router::Context&) const",
       "Run::{lambda#2}"},
      {"ns::Matrix::operator()(int, int)", "Matrix::operator()"},
      {"bool ns::Key::operator<(ns::Key const&) const", "Key::operator<"},
      {"ns::Stream& ns::Stream::operator<<(int)", "Stream::operator<<"},
      {"ns::Wrapper::operator bool() const", "Wrapper::operator bool"},
      {"unsigned long ns::Count(std::map<int, std::pair<int, int> > const&)", "ns::Count"},
      {"", "???"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ShortFunctionName(c.in), c.want);
  }
}

TEST(StackTest, SourceGivesTheTrimmedLineOrDunno) {
  const std::vector<std::string> lines = {"first", "  \tsecond line  ", ""};
  struct Case {
    int n;
    const char* want;
  } cases[] = {{1, "first"}, {2, "second line"}, {3, ""}, {0, "???"}, {-1, "???"}, {4, "???"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(source(lines, c.n), c.want);
  }
}

// Frames of a throw in this function, as the recovery handler gets them.
[[gnu::noinline]] std::vector<void*> CaptureHere() {
  try {
    throw std::runtime_error("capture");  // capture line
  } catch (const std::exception&) {
    return errors::ThrowFrames();
  }
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
    lines.push_back(text.substr(from, at - from));
  }
  EXPECT_EQ(from, text.size()) << "every line ends in a line feed";
  return lines;
}

TEST(StackTest, ReadableSourcesGiveTwoLinesPerFrame) {
  const std::vector<void*> frames = CaptureHere();
  const std::vector<std::string> lines = SplitLines(stack(frames));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex(R"(.*/stack_test\.cpp:[0-9]+ \(0x[0-9a-f]+\))"));
  EXPECT_EQ(lines[1],
            "\tmiddleware::CaptureHere: throw std::runtime_error(\"capture\");  // capture line");
  char pc[32];
  std::snprintf(pc, sizeof pc, "(0x%zx)", reinterpret_cast<std::size_t>(frames[0]));
  EXPECT_THAT(lines[0], HasSubstr(pc));
  EXPECT_THAT(lines[3], HasSubstr("ReadableSourcesGiveTwoLinesPerFrame"));
}

TEST(StackTest, UnreadableSourcesGiveOneLinePerFrame) {
  const std::vector<void*> frames = CaptureHere();
  int reads = 0;
  const std::string text = stack(frames, [&reads](const std::string&) {
    ++reads;
    return std::optional<std::string>();
  });
  const std::vector<std::string> lines = SplitLines(text);
  EXPECT_EQ(lines.size(), frames.size());
  for (const std::string& line : lines) EXPECT_NE(line.front(), '\t') << line;
  EXPECT_GT(reads, 0);
}

TEST(StackTest, ALineBeyondTheEndOfTheFileIsDunno) {
  const std::vector<void*> frames = CaptureHere();
  const std::string text = stack(frames, [](const std::string& path) {
    return path.ends_with("stack_test.cpp") ? std::optional<std::string>("only one line")
                                            : std::nullopt;
  });
  const std::vector<std::string> lines = SplitLines(text);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "\tmiddleware::CaptureHere: ???");
}

TEST(StackTest, AFileIsReadOnceForARunOfFramesInIt) {
  // Both innermost frames lie in this file.
  const std::vector<void*> frames = CaptureHere();
  std::vector<std::string> paths;
  (void)stack(frames, [&paths](const std::string& path) {
    paths.push_back(path);
    return ReadWholeFile(path);
  });
  ASSERT_GE(paths.size(), 1u);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), paths[0]), 1);
}

// The resident memory of this process, in KiB (VmRSS of /proc/self/status); -1 when unknown.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// In a fresh process: the stack text of a throw, as the recovery handler writes it for the
// first fault. Exits 0 when it raised the resident memory by at most 4 MiB; says what it
// measured on standard error.
[[noreturn]] void WriteTheFirstStack() {
  const std::vector<void*> frames = CaptureHere();
  const long before = ResidentKiB();
  const auto start = std::chrono::steady_clock::now();
  const std::string text = stack(frames);
  const auto first = std::chrono::steady_clock::now();
  const long after = ResidentKiB();
  (void)stack(CaptureHere());
  const auto again = std::chrono::steady_clock::now();
  using std::chrono::microseconds;
  std::fprintf(
      stderr, "first stack: %zu frames, +%ld KiB resident (%ld -> %ld), %lld us; again %lld us\n",
      frames.size(), after - before, before, after,
      static_cast<long long>(std::chrono::duration_cast<microseconds>(first - start).count()),
      static_cast<long long>(std::chrono::duration_cast<microseconds>(again - first).count()));
  const bool resolved = text.find("CaptureHere") != std::string::npos;
  std::_Exit(before > 0 && after - before <= 4096 && resolved ? 0 : 1);
}

// Symbolising reads the debug information on demand and keeps none of it: the first fault of a
// process must not pull the executable's tens of MiB of DWARF into memory for good.
TEST(StackDeathTest, TheFirstStackOfAProcessCostsAtMost4MiB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory: resident sizes say nothing here";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory: resident sizes say nothing here";
#endif
#endif
  // "threadsafe" runs the statement in a newly started copy of this executable: nothing has
  // been symbolised there yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WriteTheFirstStack(), ::testing::ExitedWithCode(0), "first stack: ");
}

}  // namespace
}  // namespace svc::middleware
