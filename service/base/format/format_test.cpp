#include "service/base/format/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace svc::format {
namespace {

struct Case {
  const char* name;
  std::string got;
  std::string want;
};

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Error values as the formatter sees them: anything with Error() and Detailed().
class DetailedError {
 public:
  std::string Error() const { return "boom"; }
  std::string Detailed() const { return "boom\nmain.f\n\tf.go:1"; }
};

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

struct Status {
  std::string String() const { return "OK"; }
};

enum class Color { kRed = 2 };

TEST(SprintfTest, TheServiceFormats) {
  Check({
      {"signal", Sprintf("接收到信号[%s]", "interrupt"), "接收到信号[interrupt]"},
      {"access log", Sprintf("[http] %s-%s-%s-%d(%dms)", "/core/node", "GET", "10.0.0.7", 200, 35),
       "[http] /core/node-GET-10.0.0.7-200(35ms)"},
      {"bad digit", Sprintf("设备最后一位非数字: 设备=%s. %v", std::string("n1"), Plain("x")),
       "设备最后一位非数字: 设备=n1. x"},
      {"listen", Sprintf("HTTP server is running at %s.", std::string_view("0.0.0.0:80")),
       "HTTP server is running at 0.0.0.0:80."},
      {"config not found",
       Sprintf("Config File %q Not Found in %q", "app", std::vector<std::string>{"/a/", "/b c/"}),
       R"(Config File "app" Not Found in ["/a/" "/b c/"])"},
      {"no directories", Sprintf("%q", std::vector<std::string>{}), "[]"},
      {"trace id", Sprintf("trace-id-%d-%s-%d", 42, "20240305140709", 7ULL),
       "trace-id-42-20240305140709-7"},
      {"stack line", Sprintf("%s:%d (0x%x)\n", "a.go", 12, std::uint64_t{0x4a3f10}),
       "a.go:12 (0x4a3f10)\n"},
  });
}

TEST(SprintfTest, Integers) {
  Check({
      {"zero padded", Sprintf("%03d", 7), "007"},
      {"zero padding never cuts", Sprintf("%03d", 12345), "12345"},
      {"zero padding after the sign", Sprintf("%03d", -7), "-07"},
      {"width", Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
      {"plus and blank", Sprintf("%+d % d", 5, 5), "+5  5"},
      {"precision", Sprintf("%.3d|%.0d|%8.3d|%08.3d", 7, 0, 7, 7), "007||     007|     007"},
      {"largest uint64", Sprintf("%d", std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"smallest int64", Sprintf("%d", std::numeric_limits<std::int64_t>::min()),
       "-9223372036854775808"},
      {"hex", Sprintf("%x %X %#x %x %08x", 255, 255, 255, -255, 255), "ff FF 0xff -ff 000000ff"},
      {"octal and binary", Sprintf("%o %#o %O %b %#b", 8, 8, 8, 5, 5), "10 010 0o10 101 0b101"},
      {"char", Sprintf("%c%c", 0x4E2D, 'a'), "中a"},
      {"char out of range", Sprintf("%c", -1), "\xef\xbf\xbd"},
      {"quoted char", Sprintf("%q %q %+q", 'x', '\n', 0x4E2D), R"('x' '\n' '\u4e2d')"},
      {"unicode", Sprintf("%U %#U", 0x1F600, 'A'), "U+1F600 U+0041 'A'"},
      {"char is a number", Sprintf("%v", 'a'), "97"},
      {"enum", Sprintf("%d", Color::kRed), "2"},
      {"bad verb", Sprintf("%s", 5), "%!s(int=5)"},
  });
}

TEST(SprintfTest, Floats) {
  Check({
      {"whole", Sprintf("%v", 1.0), "1"},
      {"half", Sprintf("%v", 0.5), "0.5"},
      {"shortest digits", Sprintf("%v", 0.1 + 0.2), "0.30000000000000004"},
      {"below a million stays plain", Sprintf("%v", 123456.0), "123456"},
      {"a million uses an exponent", Sprintf("%v %v", 1e6, 1234567.0), "1e+06 1.234567e+06"},
      {"small", Sprintf("%v %v", 0.0001, 0.00001), "0.0001 1e-05"},
      {"negative zero", Sprintf("%v", -0.0), "-0"},
      {"float keeps its own digits", Sprintf("%v", 3.14f), "3.14"},
      {"special values", Sprintf("%v %v %v", std::nan(""), HUGE_VAL, -HUGE_VAL), "NaN +Inf -Inf"},
      {"fixed", Sprintf("%f %.2f %.0f", 1.5, 3.14159, 2.5), "1.500000 3.14 2"},
      {"exponent", Sprintf("%e %E %.2e", 1234.5678, 1234.5678, 0.000123),
       "1.234568e+03 1.234568E+03 1.23e-04"},
      {"general with precision", Sprintf("%.3g %g %G", 1234.0, 1e21, 1e-7), "1.23e+03 1e+21 1E-07"},
      {"width and sign", Sprintf("%8.2f|%-8.2f|%+.1f|% .1f", -3.14159, 3.14159, 2.0, 2.0),
       "   -3.14|3.14    |+2.0| 2.0"},
      {"zero padding after the sign", Sprintf("%08.2f", -3.14159), "-0003.14"},
      {"no zero padding for infinity", Sprintf("%05v|%5v", HUGE_VAL, std::nan("")), " +Inf|  NaN"},
      {"bad verb", Sprintf("%d", 1.5), "%!d(float64=1.5)"},
  });
}

TEST(SprintfTest, TextAndBool) {
  const char buffer[] = "buf";
  Check({
      {"verbatim", Sprintf("%s|%v", "a%d", std::string("b")), "a%d|b"},
      {"char array and null pointer", Sprintf("%s %v", buffer, static_cast<const char*>(nullptr)),
       "buf <nil>"},
      {"width counts code points", Sprintf("%5s|%-4s|", "中", "ab"), "    中|ab  |"},
      {"precision cuts code points", Sprintf("%.2s", "中文字"), "中文"},
      {"hex", Sprintf("%x %X % x %#x", "hi", "hi", "hi", "hi"), "6869 6869 68 69 0x6869"},
      {"quoted escapes", Sprintf("%q", "a\"b\\c\n\t\x01\x7f"), R"("a\"b\\c\n\t\x01\x7f")"},
      {"quoted keeps printable unicode", Sprintf("%q", "中，😀é"), "\"中，😀é\""},
      {"quoted invalid utf-8", Sprintf("%q", "a\xff\xe2\x82"), R"("a\xff\xe2\x82")"},
      {"quoted ascii only", Sprintf("%+q", "中😀"), R"("\u4e2d\U0001f600")"},
      {"backquoted", Sprintf("%#q %#q", "a\"b", "a`b"), "`a\"b` \"a`b\""},
      {"go syntax", Sprintf("%#v", "x"), R"("x")"},
      {"list", Sprintf("%v %s", std::vector<std::string>{"a", "b c"}, std::vector<std::string>{}),
       "[a b c] []"},
      {"list with width", Sprintf("%3v", std::vector<std::string>{"a"}), "[  a]"},
      {"stringer", Sprintf("%s %q", Status{}, Status{}), R"(OK "OK")"},
      {"bool", Sprintf("%v %t", true, false), "true false"},
      {"bad verb", Sprintf("%d %s", "x", true), "%!d(string=x) %!s(bool=true)"},
      {"type", Sprintf("%T %T %T %T", 1, "s", 1.5, nullptr), "int string float64 <nil>"},
  });
}

TEST(SprintfTest, Errors) {
  const ErrorPtr plain = Plain("bad <x>");
  const auto detailed = std::make_shared<const DetailedError>();
  const ErrorPtr none;
  Check({
      {"text", Sprintf("%v|%s|%+v", plain, plain, plain), "bad <x>|bad <x>|bad <x>"},
      {"detailed form", Sprintf("%v|%+v", detailed, detailed), "boom|boom\nmain.f\n\tf.go:1"},
      {"as reference", Sprintf("%v", *detailed), "boom"},
      {"quoted", Sprintf("%q", plain), R"("bad <x>")"},
      {"nil", Sprintf("%v|%+v|%s|%d", none, none, none, none), "<nil>|<nil>|%!s(<nil>)|%!d(<nil>)"},
      {"bad verb", Sprintf("%d", plain), "%!d(error=bad <x>)"},
  });
}

TEST(SprintfTest, MalformedFormatsAndArguments) {
  Check({
      {"missing", Sprintf("%s %d", "a"), "a %!d(MISSING)"},
      {"no arguments at all", Sprintf("%s"), "%!s(MISSING)"},
      {"extra", Sprintf("%s", "a", 1, "b"), "a%!(EXTRA int=1, string=b)"},
      {"extra without verbs", Sprintf("plain", 2.5), "plain%!(EXTRA float64=2.5)"},
      {"extra nil", Sprintf("x", ErrorPtr()), "x%!(EXTRA <nil>)"},
      {"percent", Sprintf("100%% %d%%", 5), "100% 5%"},
      {"percent takes no argument", Sprintf("%5%", 1), "%%!(EXTRA int=1)"},
      {"no verb", Sprintf("abc%"), "abc%!(NOVERB)"},
      {"no verb after flags", Sprintf("abc%-5"), "abc%!(NOVERB)"},
      {"unknown verb", Sprintf("%z", 1), "%!z(int=1)"},
      {"argument index", Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {"bad index", Sprintf("%[3]d", 1), "%!d(BADINDEX)"},
      {"star width", Sprintf("%*d|%-*d|", 5, 42, 3, 1), "   42|1  |"},
      {"negative star width", Sprintf("%*d|", -3, 1), "1  |"},
      {"bad star width", Sprintf("%*d", "x", 42), "%!(BADWIDTH)42"},
      {"star precision", Sprintf("%.*f", 2, 3.14159), "3.14"},
      {"plain text untouched", Sprintf("no verbs: 中文"), "no verbs: 中文"},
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

TEST(IsPrintTest, Categories) {
  struct PrintCase {
    char32_t r;
    bool want;
  };
  const PrintCase cases[] = {
      {' ', true},     {'~', true},     {0x7F, false},     {0x1F, false},     {0xA0, false},
      {0xA1, true},    {0xAD, false},   {0x0301, true},    {0x4E2D, true},    {0xFF0C, true},
      {0x3000, false}, {0x200B, false}, {0x2028, false},   {0xD800, false},   {0xE000, false},
      {0x1F600, true}, {0x20000, true}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.r));
    EXPECT_EQ(IsPrint(c.r), c.want);
  }
}

}  // namespace
}  // namespace svc::format
