#include "service/logger/line_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace svc::logger {
namespace {

TEST(LineBufferTest, PiecesMakeTheLine) {
  LineBuffer line;
  line.Append('{');
  line.AppendQuoted("a<b");
  char* at = line.Room(3);
  at[0] = ':';
  at[1] = '1';
  line.SetEnd(at + 2);
  line.Append("}\n");
  EXPECT_EQ(line.view(), "{\"a\\u003cb\":1}\n");
  line.Clear();
  EXPECT_EQ(line.view(), "");
}

// A thread keeps its line memory from one line to the next, but not without a bound: the room
// that a long line needed (six bytes for each byte of a quoted text) is given back.
TEST(LineBufferTest, MemoryBeyondTheBoundIsGivenBack) {
  LineBuffer line;
  line.AppendQuoted(std::string(100'000, 'x'));
  ASSERT_EQ(line.view().size(), 100'002u);
  EXPECT_GT(line.held(), LineBuffer::kKeptBytes);
  line.Clear();
  EXPECT_LT(line.held(), 1024u);
  line.AppendQuoted("short");
  EXPECT_EQ(line.view(), "\"short\"");
  EXPECT_LE(line.held(), LineBuffer::kKeptBytes);
  line.Clear();
  EXPECT_EQ(line.view(), "");
  EXPECT_GT(line.held(), 0u);  // within the bound: kept for the next line
}

}  // namespace
}  // namespace svc::logger
