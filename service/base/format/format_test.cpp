/*
 * Checks Format, Quote, AppendQuote and IsPrint against fixed expected texts. Most tests build a
 * table of cases whose results are computed while the table is made, and pass it to Check, which
 * compares them row by row. The format strings are checked during compilation, so the table rows
 * also prove that FormatString accepts them; what it must refuse cannot be written as a call and
 * is covered by static_asserts on HasPrintfConversion.
 */
#include "service/base/format/format.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace svc::format {
namespace {

// got is already computed when the row is built, so an exception from one call ends the test
// before any row is compared.
struct Case {
  const char* name;
  std::string got;
  std::string want;
};

// EXPECT_EQ does not stop at a mismatch, so one run reports all wrong rows, each with its name
// from the trace.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Error values as the formatter sees them: anything with Error() and Detailed().
class DetailedError {
 public:
  // The two forms differ, so a test can tell which of them the formatter called.
  std::string Error() const { return "boom"; }
  std::string Detailed() const { return "boom\nmain.f\n\tf.go:1"; }
};

// An error without a recorded stack: both forms are the same text, so "{:+}" must add nothing.
class PlainError {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Error() const { return text_; }
  std::string Detailed() const { return text_; }

 private:
  std::string text_;
};

using ErrorPtr = std::shared_ptr<const PlainError>;

ErrorPtr Plain(std::string text) { return std::make_shared<const PlainError>(std::move(text)); }

// The formats of the service's call sites, with the texts they write.
TEST(FormatTest, TheServiceFormats) {
  // 2.25 is exact in binary and lies halfway between 2.2 and 2.3, so one decimal gives the even
  // 2.2. In the instance id the width 6 fills abc with zeros to 000abc.
  Check({
      {"signal", Format("接收到信号[{}]", "interrupt"), "接收到信号[interrupt]"},
      {"access log", Format("[http] {}-{}-{}-{}({}ms)", "/core/node", "GET", "10.0.0.7", 200, 35),
       "[http] /core/node-GET-10.0.0.7-200(35ms)"},
      {"bad digit", Format("设备最后一位非数字: 设备={}. {}", std::string("n1"), Plain("x")),
       "设备最后一位非数字: 设备=n1. x"},
      {"listen", Format("HTTP server is running at {}.", std::string_view("0.0.0.0:80")),
       "HTTP server is running at 0.0.0.0:80."},
      {"config not found",
       Format("Config File {} Not Found in {}", Quote("app"), Quote("[/a/ /b c/]")),
       R"(Config File "app" Not Found in "[/a/ /b c/]")"},
      {"trace id", Format("trace-id-{}-{}-{}", 42, "20240305140709", 7ULL),
       "trace-id-42-20240305140709-7"},
      {"stack line", Format("{}:{} (0x{:x})\n", "a.go", 12, std::uint64_t{0x4a3f10}),
       "a.go:12 (0x4a3f10)\n"},
      {"instance id", Format("{}-{}-{:06x}", "host", 42, 0xabcu), "host-42-000abc"},
      {"bulk pass", Format("用时 {:.1f}s", 2.25), "用时 2.2s"},
  });
}

TEST(FormatTest, Integers) {
  // The sign counts towards the width, so -7 in three places is "-07". In "{:0{}}" the value comes
  // first and the width second: 7 and 5 give "00007".
  Check({
      {"zero padded", Format("{:03}", 7), "007"},
      {"zero padding never cuts", Format("{:03}", 12345), "12345"},
      {"zero padding after the sign", Format("{:03}", -7), "-07"},
      {"width from an argument", Format("{:0{}}", 7, 5), "00007"},
      {"largest uint64", Format("{}", std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"smallest int64", Format("{}", std::numeric_limits<std::int64_t>::min()),
       "-9223372036854775808"},
      {"hex", Format("{:x} {:X} {:#x} {:x} {:08x}", 255, 255, 255, -255, 255),
       "ff FF 0xff -ff 000000ff"},
  });
}

// A precision rounds the exact binary value, half to even: 2.5 gives 2, 0.25 gives 0.2.
TEST(FormatTest, Floats) {
  // The halves used here (0.5, 1.5, 2.5, 3.5, 0.25) are exact in binary and therefore real ties. A
  // decimal such as 0.15 is not exact and would not test the tie rule.
  Check({
      {"fixed", Format("{:f} {:.2f} {:.0f}", 1.5, 3.14159, 2.5), "1.500000 3.14 2"},
      {"halves to even", Format("{:.0f} {:.0f} {:.0f} {:.1f}", 0.5, 1.5, 3.5, 0.25), "0 2 4 0.2"},
      {"width and sign", Format("{:8.2f}|{:<8.2f}|{:+.1f}", -3.14159, 3.14159, 2.0),
       "   -3.14|3.14    |+2.0"},
  });
}

TEST(FormatTest, TextIsVerbatim) {
  // Only the format string is searched for conversions, so an argument such as "a%d" passes
  // through untouched. In the invalid UTF-8 row, \xe2\x82 is the start of a three-byte character
  // that breaks off, and each of its bytes is escaped separately.
  Check({
      {"verbatim", Format("{}|{}", "a%d", std::string("b")), "a%d|b"},
      {"a lone percent sign", Format("{}% 100% sure", 5), "5% 100% sure"},
      {"quoted escapes", Quote("a\"b\\c\n\t\x01\x7f"), R"("a\"b\\c\n\t\x01\x7f")"},
      {"quoted keeps printable unicode", Quote("中，😀é"), "\"中，😀é\""},
      {"quoted invalid utf-8", Quote("a\xff\xe2\x82"), R"("a\xff\xe2\x82")"},
      {"bool", Format("{} {}", true, false), "true false"},
  });
}

// A printf conversion cannot compile: FormatString refuses what HasPrintfConversion finds.
static_assert(detail::HasPrintfConversion("%s"));
static_assert(detail::HasPrintfConversion("x %03d"));
static_assert(detail::HasPrintfConversion("%+v"));
// The scan skips '.' and '1' and stops at 'f'; the 's' after it is plain text and plays no part.
static_assert(detail::HasPrintfConversion("%.1fs"));
static_assert(detail::HasPrintfConversion("%0*d"));
// The second '%' counts as a conversion, because fmt would write both signs instead of one.
static_assert(detail::HasPrintfConversion("100%%"));
// Nothing follows the '%', so there is no conversion.
static_assert(!detail::HasPrintfConversion("{}%"));
// A blank is not in the set of skipped flags. If it were, "% s" would be found here and ordinary
// texts like this one could not compile.
static_assert(!detail::HasPrintfConversion("100% sure, {:03}"));

TEST(FormatTest, Errors) {
  const ErrorPtr plain = Plain("bad <x>");
  const auto detailed = std::make_shared<const DetailedError>();
  const ErrorPtr none;
  // The null pointer must give "<nil>" in both forms, without a call to Error or Detailed. The
  // reference row goes through the formatter for the error type itself, the others through the one
  // for smart pointers.
  Check({
      {"text", Format("{}|{:+}", plain, plain), "bad <x>|bad <x>"},
      {"detailed form", Format("{}|{:+}", detailed, detailed), "boom|boom\nmain.f\n\tf.go:1"},
      {"as reference", Format("{}", *detailed), "boom"},
      {"quoted", Quote(plain->Error()), R"("bad <x>")"},
      {"nil", Format("{}|{:+}", none, none), "<nil>|<nil>"},
  });
}

TEST(QuoteTest, FollowsGoRules) {
  Check({
      {"empty", Quote(""), R"("")"},
      {"controls", Quote("\a\b\f\n\r\t\v\x1b"), R"("\a\b\f\n\r\t\v\x1b")"},
      {"non-printable unicode", Quote("\u00a0\u00ad\u200b\u2028\u3000\ufeff\ue000"),
       R"("\u00a0\u00ad\u200b\u2028\u3000\ufeff\ue000")"},
      {"unassigned plane 16", Quote("\U0010ffff"), R"("\U0010ffff")"},
      {"printable unicode", Quote("é\u0301中，😀"), "\"é\u0301中，😀\""},
  });
}

// Plain text is appended in runs: each character that is escaped or decoded must be found at
// every place of a longer text, and come out as it does alone, the run around it unchanged.
TEST(QuoteTest, SpecialCharactersAnywhereInPlainText) {
  // One piece for each way through the quoting: short escapes, hex escapes, printable and
  // non-printable characters of several lengths, and broken UTF-8. A piece is also tested doubled,
  // so two copies side by side must not join into a different valid character.
  const std::string pieces[] = {"\"", "\\",     "\n",     "\x01", "\x7f",     "é",   "中",
                                "😀",  "\u00a0", "\u2028", "\xff", "\xe2\x82", "\x80"};
  for (const std::string& piece : pieces) {
    // The expected text comes from Quote itself, with the outer quotes cut off. This test
    // therefore shows only that the place in the text makes no difference; the escapes themselves
    // are checked against fixed texts in other tests.
    const std::string alone = Quote(piece);
    const std::string inside = alone.substr(1, alone.size() - 2);
    // At 0 the piece comes first and at 5 last, with plain text split around it in between. Both
    // plain texts have five characters, so substr(5) is still allowed and gives an empty text.
    for (std::size_t at = 0; at <= 5; ++at) {
      SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(piece) << " at " << at);
      const std::string before = std::string("a b=c").substr(0, at);
      const std::string after = std::string("x:y z").substr(at);
      EXPECT_EQ(Quote(before + piece + after), '"' + before + inside + after + '"');
      EXPECT_EQ(Quote(before + piece + piece + after),
                '"' + before + inside + inside + after + '"');
      // Starts with some content, to show that AppendQuote adds to the string and does not replace
      // it.
      std::string appended = "k=";
      AppendQuote(appended, before + piece + after);
      EXPECT_EQ(appended, "k=\"" + before + inside + after + '"');
    }
  }
}

TEST(IsPrintTest, Categories) {
  struct PrintCase {
    char32_t r;
    bool want;
  };
  // Neighbours that look alike fall on different sides: the full-width comma U+FF0C is punctuation
  // and printable, the ideographic space U+3000 is a separator and not. The last values are a
  // surrogate, a private-use character, and the end of the code space with the first number beyond
  // it, which must give false too.
  const PrintCase cases[] = {
      {' ', true},     {'~', true},     {0x7F, false},     {0x1F, false},     {0xA0, false},
      {0xA1, true},    {0xAD, false},   {0x0301, true},    {0x4E2D, true},    {0xFF0C, true},
      {0x3000, false}, {0x200B, false}, {0x2028, false},   {0xD800, false},   {0xE000, false},
      {0x1F600, true}, {0x20000, true}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const PrintCase& c : cases) {
    // The cast makes a failure show the code point as a number.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.r));
    EXPECT_EQ(IsPrint(c.r), c.want);
  }
}

}  // namespace
}  // namespace svc::format
