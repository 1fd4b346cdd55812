#include "service/config/load.h"

#include <gtest/gtest.h>

namespace svc::config {
namespace {

TEST(CleanPathTest, LexicalCleanUp) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/", "/a/b"}, {"/a//b/./c/..", "/a/b"}, {"/..", "/"},           {"/", "/"},
      {"", "."},         {"a/../..", ".."},        {"../../x", "../../x"}, {"./", "."},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
}

// MustLoad's failures end the process; each runs in a child process.

}  // namespace
}  // namespace svc::config
