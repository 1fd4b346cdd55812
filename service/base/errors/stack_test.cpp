/*
 * Checks errors made by New: their text, the layout of the detailed form, the frame limit and
 * reading from several threads. MakeError records the line of its New call for the layout test,
 * MakeDeepError builds a stack deeper than the limit, and Lines cuts the detailed form up so that
 * frames can be checked by index.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "service/base/errors/error.h"
#include "service/base/format/format.h"

namespace svc::errors {
namespace {

int new_line = 0;  // the source line of the New call in MakeError

__attribute__((noinline)) Error MakeError(const std::string& message) {
  // Nothing may come between this line and the call of New, not even a comment, or new_line no
  // longer names the call.
  new_line = __LINE__ + 1;
  Error err = New(message);
  return err;  // not a tail call: this frame must be on the stack
}

__attribute__((noinline)) Error MakeDeepError(int depth) {
  if (depth == 0) return MakeError("deep");
  Error err = MakeDeepError(depth - 1);
  return err;
}

// Gives one line more than there are line feeds, keeping empty ones: "a\n\nb" becomes "a", "" and
// "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

TEST(NewTest, TextIsTheMessage) {
  const Error err = MakeError("query data: boom");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "query data: boom");
  EXPECT_EQ(format::Format("{}", err), "query data: boom");
}

TEST(NewTest, DetailedFormListsTheCallerOfNewFirst) {
  const Error err = MakeError("boom");
  const std::vector<std::string> lines = Lines(err->Detailed());
  // The message plus two lines for each of two frames.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "boom");
  // Then pairs of lines: the function's full name, and a tab with file:line.
  EXPECT_NE(lines[1].find("svc::errors::(anonymous namespace)::MakeError"), std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[1].find("svc::errors::New"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "\t" + std::string(__FILE__) + ":" + std::to_string(new_line));
  EXPECT_NE(lines[3].find("NewTest_DetailedFormListsTheCallerOfNewFirst"), std::string::npos)
      << lines[3];
  for (std::size_t i = 2; i < lines.size(); i += 2) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(lines[i].empty());
    EXPECT_EQ(lines[i][0], '\t');
    EXPECT_NE(lines[i].find(':'), std::string::npos);
  }
  EXPECT_EQ(lines.size() % 2, 1u);
  // {:+} prints the detailed form.
  EXPECT_EQ(format::Format("{:+}", err), err->Detailed());
}

TEST(NewTest, RecordsAtMost32Frames) {
  // Depth 40 puts 41 MakeDeepError frames beneath MakeError, so the limit cuts the list and leaves
  // 1 + 64 = 65 lines.
  const Error err = MakeDeepError(40);
  const std::vector<std::string> lines = Lines(err->Detailed());
  EXPECT_EQ(lines.size(), 1u + 2 * 32);
  EXPECT_NE(lines[1].find("MakeError"), std::string::npos);
  EXPECT_NE(lines[3].find("MakeDeepError"), std::string::npos);
}

TEST(NewTest, DetailedFormIsTheSameFromEveryThread) {
  const Error err = MakeError("shared");
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  // The vector already has its full size, so the references stay valid and each thread writes its
  // own element.
  for (std::string& out : seen) {
    threads.emplace_back([&err, &out] { out = err->Detailed(); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& out : seen) EXPECT_EQ(out, seen[0]);
  // rfind from position 0 can match only at the start: a prefix test.
  EXPECT_EQ(seen[0].rfind("shared\n", 0), 0u);
}

}  // namespace
}  // namespace svc::errors
