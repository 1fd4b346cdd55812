#include "service/base/wire/field_lines.h"

#include <gtest/gtest.h>

namespace svc::wire {
namespace {

TEST(FieldLinesTest, WritesValidFieldsAndNeverSplitsAHead) {
  struct Case {
    std::string_view name, value, want;
  };
  const Case cases[] = {
      {"Content-Type", "text/plain", "Content-Type: text/plain\r\n"},
      {"X-Empty", "", "X-Empty: \r\n"},
      {"X-Split", "a\r\nInjected: yes", "X-Split: a  Injected: yes\r\n"},
      {"X-Lf", "a\nb", "X-Lf: a b\r\n"},
      {"Bad Name", "v", ""},
      {"Bad:Name", "v", ""},
      {"", "v", ""},
  };
  for (const Case& c : cases) {
    std::string out = "before\r\n";
    AppendField(out, c.name, c.value);
    EXPECT_EQ(out, "before\r\n" + std::string(c.want)) << c.name;
  }
}

// In the fields' own order: a repeated name stays beside its first field.
TEST(FieldLinesTest, WritesEveryFieldInOrder) {
  boost::beast::http::fields fields;
  fields.insert("B", "1");
  fields.insert("A", "2");
  fields.insert("B", "3");
  std::string out;
  AppendFields(out, fields);
  EXPECT_EQ(out, "B: 1\r\nB: 3\r\nA: 2\r\n");
}

}  // namespace
}  // namespace svc::wire
