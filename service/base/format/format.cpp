/*
 * Fills a Go-style directive text such as "%-5d|%+v" with a span of typed arguments. Format makes
 * one Scanner per call; it copies plain text, reads a directive's flags, index, width and
 * precision into the flags of its Printer, then hands over the argument and the verb. Printer
 * chooses a helper by the argument's type, and both classes append to the same output string, so
 * the order of calls is the order of the text. The helpers read the shared flags, so these must be
 * reset before each directive. Mistakes are not returned to the caller but written into the
 * output, as in %!d(string=hi), %!(NOVERB) or %!(EXTRA int=5).
 */
#include "service/base/format/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "service/base/format/runes.h"
#include "service/base/text/ascii.h"

namespace svc::format {
namespace format_internal {
namespace {

// Index 16 holds the letter of the 0x prefix, so passing one table selects the case of both the
// digits and the prefix.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

// What was read from one directive. Scanner keeps zero and minus from being set together: zeros
// added on the right would change a number.
struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;   // %+v
  bool sharp_v = false;  // %#v
  bool has_width = false;
  // Kept apart from the value because a precision of 0 has a meaning of its own: "%.0f" rounds to
  // a whole number, while "%f" uses six decimals.
  bool has_precision = false;
  int width = 0;
  int precision = 0;
};

// Formats one verb at a time into the output, following Go's fmt package.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void PrintArg(const Arg& arg, char32_t verb);
  void BadVerb(char32_t verb, const Arg* arg);
  void WriteTypeAndValue(const Arg& arg);

  // Filled by Scanner before PrintArg. Helpers that change a flag for a moment put it back, since
  // the items of a list are formatted one after another with the same flags.
  Flags flags;

 private:
  // A zero or negative n writes nothing, so callers may pass width minus length without checking
  // that the text is shorter.
  void WritePadding(int n) {
    if (n > 0) out_.append(static_cast<std::size_t>(n), flags.zero ? '0' : ' ');
  }
  // Writes s padded to the width (Go's fmt.pad), counting code points, not bytes.
  void Pad(std::string_view s);
  // For texts where zeros on the left would be wrong, such as "+Inf", a character, or a number
  // that already has its sign and leading zeros.
  void PadWithoutZeros(std::string_view s) {
    const bool zero = flags.zero;
    flags.zero = false;
    Pad(s);
    flags.zero = zero;
  }
  std::string_view Truncate(std::string_view s) const;

  void FormatBool(bool v, char32_t verb);
  void FormatInteger(std::uint64_t v, bool is_signed, char32_t verb);
  void FormatDigits(std::uint64_t u, bool negative, int base, char32_t verb, const char* digits);
  void FormatFloat(Float v, char32_t verb);
  void FormatFloatWith(double v, bool single, char format, int precision);
  void FormatString(std::string_view s, char32_t verb);
  void FormatHexBytes(std::string_view s, const char* digits);
  void FormatQuoted(std::string_view s);
  void FormatList(const std::vector<std::string>& items, char32_t verb);
  void FormatError(const ErrorArg& error, const Arg& arg, char32_t verb);

  std::string& out_;
};

void Printer::Pad(std::string_view s) {
  if (!flags.has_width || flags.width == 0) {
    out_ += s;
    return;
  }
  // Negative when s is wider than the width; s is then written whole, never cut. "中" with width 3
  // gets two blanks, although it has three bytes.
  const int padding = flags.width - static_cast<int>(RuneCount(s));
  if (!flags.minus) {
    WritePadding(padding);
    out_ += s;
  } else {
    out_ += s;
    // Right-hand padding is written as blanks directly, not through WritePadding, so that the zero
    // flag cannot reach it.
    if (padding > 0) out_.append(static_cast<std::size_t>(padding), ' ');
  }
}

std::string_view Printer::Truncate(std::string_view s) const {
  if (!flags.has_precision) return s;
  int n = flags.precision;
  // Walks whole code points, so a cut never splits a UTF-8 sequence. With precision 2, "中文字" stops
  // at i = 6 and keeps its first two characters. The loop needs DecodeRune to return a size of at
  // least 1.
  for (std::size_t i = 0; i < s.size();) {
    if (n-- == 0) return s.substr(0, i);
    i += DecodeRune(s, i).second;
  }
  return s;
}

const char* TypeName(const Arg& arg) {
  struct Visitor {
    const char* operator()(const Nil&) const { return "<nil>"; }
    const char* operator()(bool) const { return "bool"; }
    const char* operator()(std::int64_t) const { return "int"; }
    const char* operator()(std::uint64_t) const { return "uint"; }
    const char* operator()(const Float& f) const { return f.single ? "float32" : "float64"; }
    const char* operator()(std::string_view) const { return "string"; }
    const char* operator()(const std::string&) const { return "string"; }
    const char* operator()(const ErrorArg&) const { return "error"; }
    const char* operator()(const TextList&) const { return "[]string"; }
  };
  return std::visit(Visitor{}, arg);
}

// Writes forms like "int=5" for the marks of BadVerb and Scanner::Extra; a nil has no type to name
// and stays "<nil>". It prints with 'v', so the helper of each type must accept 'v': one that
// called BadVerb for it would recurse without end.
void Printer::WriteTypeAndValue(const Arg& arg) {
  if (std::holds_alternative<Nil>(arg)) {
    out_ += "<nil>";
    return;
  }
  out_ += TypeName(arg);
  out_ += '=';
  PrintArg(arg, 'v');
}

// Writes a mark like "%!d(string=hi)", or "%!d(<nil>)" when arg is null.
void Printer::BadVerb(char32_t verb, const Arg* arg) {
  out_ += "%!";
  AppendRune(out_, verb);
  out_ += '(';
  if (arg == nullptr) {
    out_ += "<nil>";
  } else {
    // The value inside the mark is printed without the directive's width or precision. The flags
    // are restored afterwards because FormatList may go on to its next item with them.
    const Flags saved = flags;
    flags = Flags{};
    WriteTypeAndValue(*arg);
    flags = saved;
  }
  out_ += ')';
}

void Printer::PrintArg(const Arg& arg, char32_t verb) {
  if (verb == 'T') {
    flags = Flags{};
    out_ += TypeName(arg);
    return;
  }
  if (std::holds_alternative<Nil>(arg)) {
    if (verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(verb, nullptr);
    }
    return;
  }
  if (const bool* b = std::get_if<bool>(&arg)) return FormatBool(*b, verb);
  if (const auto* i = std::get_if<std::int64_t>(&arg)) {
    return FormatInteger(static_cast<std::uint64_t>(*i), true, verb);
  }
  if (const auto* u = std::get_if<std::uint64_t>(&arg)) return FormatInteger(*u, false, verb);
  if (const Float* f = std::get_if<Float>(&arg)) return FormatFloat(*f, verb);
  if (const auto* s = std::get_if<std::string_view>(&arg)) return FormatString(*s, verb);
  if (const auto* s = std::get_if<std::string>(&arg)) return FormatString(*s, verb);
  if (const auto* e = std::get_if<ErrorArg>(&arg)) return FormatError(*e, arg, verb);
  // The last alternative left after the tests above. A new alternative of Arg without its own
  // branch would end up here and make std::get throw std::bad_variant_access.
  FormatList(*std::get<TextList>(arg).items, verb);
}

void Printer::FormatBool(bool v, char32_t verb) {
  if (verb == 't' || verb == 'v') return Pad(v ? "true" : "false");
  // Only the bare value arrives here, so it is wrapped again for BadVerb, which needs an Arg to
  // name the type.
  const Arg arg(v);
  BadVerb(verb, &arg);
}

void Printer::FormatInteger(std::uint64_t v, bool is_signed, char32_t verb) {
  const bool negative = is_signed && static_cast<std::int64_t>(v) < 0;
  // Negation in unsigned arithmetic also holds for the smallest int64: its bits read as
  // 9223372036854775808, and 0 - v gives the same number, which is the right magnitude. Negating
  // it as a signed value would overflow.
  const std::uint64_t magnitude = negative ? 0 - v : v;
  switch (verb) {
    case 'v':
    case 'd':
      return FormatDigits(magnitude, negative, 10, verb, kLowerHex);
    case 'b':
      return FormatDigits(magnitude, negative, 2, verb, kLowerHex);
    case 'o':
    case 'O':
      return FormatDigits(magnitude, negative, 8, verb, kLowerHex);
    case 'x':
      return FormatDigits(magnitude, negative, 16, verb, kLowerHex);
    case 'X':
      return FormatDigits(magnitude, negative, 16, verb, kUpperHex);
    case 'c': {
      std::string text;
      // The range is tested before the cast to 32 bits. Otherwise 4294967361 (2^32 + 65) would be
      // cut to 65 and print as 'A'.
      AppendRune(text, negative || v > kMaxRune ? kRuneError : static_cast<char32_t>(v));
      return PadWithoutZeros(text);
    }
    case 'q': {
      const char32_t r = negative || v > kMaxRune ? kRuneError : static_cast<char32_t>(v);
      std::string text;
      std::string rune_text;
      AppendRune(rune_text, r);
      // "%#q" prefers backquotes; a character that cannot stand between them falls back to the
      // escaped form in single quotes.
      if (flags.sharp && CanBackquote(rune_text)) {
        text = "`" + rune_text + "`";
      } else {
        text += '\'';
        // A value can be in range and still be no valid code point; it is replaced before it is
        // escaped.
        AppendEscapedRune(text, ValidRune(r) ? r : kRuneError, '\'', flags.plus);
        text += '\'';
      }
      return PadWithoutZeros(text);
    }
    case 'U': {
      std::string text = "U+";
      // A 64-bit value has at most 16 hex digits, and to_chars writes no terminator. The raw bits
      // are used here, not the magnitude, so -1 shows as sixteen F digits.
      char hex[17];
      const auto end = std::to_chars(hex, hex + sizeof hex, v, 16).ptr;
      const std::string digits = text::ToUpperAscii(std::string_view(hex, end - hex));
      // At least four digits: 0x41 gives "U+0041". A precision can raise that minimum but not
      // lower it, so "%.6U" gives "U+000041".
      const std::size_t minimum =
          flags.has_precision ? static_cast<std::size_t>(std::max(flags.precision, 4)) : 4;
      if (digits.size() < minimum) text.append(minimum - digits.size(), '0');
      text += digits;
      // "%#U" adds the character itself, as in "U+0041 'A'". The range is tested first because
      // IsPrint gets the value cut to 32 bits.
      if (flags.sharp && v <= kMaxRune && IsPrint(static_cast<char32_t>(v))) {
        text += " '";
        AppendRune(text, static_cast<char32_t>(v));
        text += '\'';
      }
      return PadWithoutZeros(text);
    }
    default: {
      const Arg arg = is_signed ? Arg(static_cast<std::int64_t>(v)) : Arg(v);
      BadVerb(verb, &arg);
    }
  }
}

// Go's fmt.fmtInteger: precision or zero-padded width become leading zeros, then the prefix
// (0b, 0, 0x, 0o) and the sign, then blank padding to the width.
void Printer::FormatDigits(std::uint64_t u, bool negative, int base, char32_t verb,
                           const char* digits) {
  int precision = 0;
  if (flags.has_precision) {
    precision = flags.precision;
    // An explicit precision of 0 with the value 0 writes no digit at all, only blanks up to the
    // width.
    if (precision == 0 && u == 0) {
      const bool zero = flags.zero;
      flags.zero = false;
      WritePadding(flags.width);
      flags.zero = zero;
      return;
    }
  } else if (flags.zero && !flags.minus && flags.has_width) {
    // Zero padding is turned into a digit count, with one place kept for a sign: "%05d" of -42
    // gives precision 4, digits 0042 and the text "-0042". The prefix of the sharp flag is not
    // counted, so "%#06x" of 255 gives "0x0000ff", eight characters wide.
    precision = flags.width;
    if (negative || flags.plus || flags.space) --precision;
  }
  std::string text;  // built right to left
  // Runs at least once, so that the value 0 still gives the digit "0".
  do {
    text += digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (static_cast<int>(text.size()) < precision) text += '0';
  // Prefixes are appended backwards ("b0" becomes "0b") because the text is reversed at the end.
  // They must come after the leading zeros and before the sign.
  if (flags.sharp) {
    if (base == 2) {
      text += "b0";
    } else if (base == 8 && text.back() != '0') {
      text += '0';
    } else if (base == 16) {
      text += digits[16];
      text += '0';
    }
  }
  if (verb == 'O') text += "o0";
  if (negative) {
    text += '-';
  } else if (flags.plus) {
    text += '+';
  } else if (flags.space) {
    text += ' ';
  }
  std::reverse(text.begin(), text.end());
  // The leading zeros are already in the text; zeros added now would land before the sign or the
  // prefix.
  PadWithoutZeros(text);
}

// strconv.AppendFloat for the formats e, f and g; precision -1 means the shortest digits that
// read back to the same value. Writes a sign for negative numbers, "+Inf", "-Inf" and "NaN".
std::string FloatText(double v, bool single, char format, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  // A negative digits picks the to_chars overload that finds the shortest exact form. A
  // single-precision value is cast back to float first, so that 0.1f gives "1e-01" and not the
  // longer digits of its double value.
  const auto print = [&](std::chars_format style, int digits) {
    std::to_chars_result result =
        single ? (digits < 0
                      ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), style)
                      : std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), style, digits))
               : (digits < 0 ? std::to_chars(buf, buf + sizeof buf, v, style)
                             : std::to_chars(buf, buf + sizeof buf, v, style, digits));
    return std::string(buf, result.ptr);
  };
  if (precision >= 0) {
    precision = std::min(precision, 300);
    switch (format) {
      case 'e':
        return print(std::chars_format::scientific, precision);
      case 'f':
        return print(std::chars_format::fixed, precision);
      default:
        return print(std::chars_format::general, precision);
    }
  }
  // Shortest digits d.ddd and exponent; then lay them out.
  const std::string scientific = print(std::chars_format::scientific, -1);
  if (format == 'e') return scientific;
  const std::size_t e = scientific.find('e');
  int exponent = 0;
  // from_chars accepts a leading '-' but not a '+', so only the '+' is skipped.
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1),
                  scientific.data() + scientific.size(), exponent);
  // 123456 has exponent 5 and is laid out in full below; 1234567 has exponent 6 and stays
  // "1.234567e+06". At the low end 0.0001 is laid out and 0.00001 stays "1e-05".
  if (format == 'g' && (exponent < -4 || exponent >= 6)) return scientific;  // %v and %g
  std::string text;
  std::string_view mantissa(scientific.data(), e);
  if (mantissa.front() == '-') {
    text += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char d : mantissa) {
    if (d != '.') digits += d;
  }
  // The number of digits before the decimal point. 1.5e-03 has digits 15 and point -2, giving
  // "0.0015"; 1.2e+03 has point 4 and is filled up to "1200"; 1.234e+01 has point 2 and is split
  // into "12.34".
  const int point = exponent + 1;
  if (point <= 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-point), '0');
    text += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    text += digits;
    text.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    text.append(digits, 0, static_cast<std::size_t>(point));
    text += '.';
    text.append(digits, static_cast<std::size_t>(point));
  }
  return text;
}

// Supplies the default precision of each verb: the shortest exact digits for v, g and G, six
// decimals for e, E, f and F. A precision in the directive replaces it in FormatFloatWith.
void Printer::FormatFloat(Float v, char32_t verb) {
  switch (verb) {
    case 'v':
      return FormatFloatWith(v.value, v.single, 'g', -1);
    case 'g':
      return FormatFloatWith(v.value, v.single, 'g', -1);
    case 'G':
      return FormatFloatWith(v.value, v.single, 'G', -1);
    case 'e':
      return FormatFloatWith(v.value, v.single, 'e', 6);
    case 'E':
      return FormatFloatWith(v.value, v.single, 'E', 6);
    case 'f':
    case 'F':
      return FormatFloatWith(v.value, v.single, 'f', 6);
    default: {
      const Arg arg(v);
      BadVerb(verb, &arg);
    }
  }
}

// Go's fmt.fmtFloat: the sign rules of + and blank, no zero padding for Inf and NaN, zero
// padding after the sign.
void Printer::FormatFloatWith(double v, bool single, char format, int precision) {
  if (flags.has_precision) precision = flags.precision;
  const bool upper = format == 'E' || format == 'G';
  // FloatText knows only the lower-case formats, so E and G are computed as e and g and the
  // exponent letter is changed afterwards.
  const char lower_format = upper ? static_cast<char>(format + ('a' - 'A')) : format;
  std::string num = FloatText(v, single, lower_format, precision);
  if (upper) {
    for (char& c : num) {
      if (c == 'e') c = 'E';
    }
  }
  // From here on num starts with a sign or a blank, which is why num[1] can be tested for Inf and
  // NaN and the number proper starts at index 1.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (flags.space && num[0] == '+' && !flags.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    std::string_view shown = num;
    // The '+' put before NaN is dropped unless a sign or blank was asked for. Infinity keeps its
    // sign in both cases.
    if (num[1] == 'N' && !flags.space && !flags.plus) shown.remove_prefix(1);
    return PadWithoutZeros(shown);
  }
  if (flags.plus || num[0] != '+') {
    // The sign goes out first and the zeros after it: "%08.2f" of -3.14 writes '-', three zeros
    // and "3.14", giving "-0003.14".
    if (flags.zero && !flags.minus && flags.has_width &&
        flags.width > static_cast<int>(num.size())) {
      out_ += num[0];
      WritePadding(flags.width - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    return Pad(num);
  }
  // Nobody asked for the '+', so it is removed. With no sign left, Pad may put zeros straight
  // before the digits.
  Pad(std::string_view(num).substr(1));
}

void Printer::FormatHexBytes(std::string_view s, const char* digits) {
  std::size_t length = s.size();
  // Precision counts bytes here, not code points as in Truncate.
  if (flags.has_precision && static_cast<std::size_t>(flags.precision) < length) {
    length = static_cast<std::size_t>(flags.precision);
  }
  // The final width is worked out before writing, since the bytes go directly to the output. For
  // "hi", "%x" takes 4 characters, "% x" 5 (68 69), "%#x" 6 (0x6869) and "%# x" 9 (0x68 0x69).
  int width = static_cast<int>(2 * length);
  if (width == 0) {
    if (flags.has_width) WritePadding(flags.width);
    return;
  }
  if (flags.space) {
    if (flags.sharp) width *= 2;
    width += static_cast<int>(length) - 1;
  } else if (flags.sharp) {
    width += 2;
  }
  if (flags.has_width && flags.width > width && !flags.minus) WritePadding(flags.width - width);
  if (flags.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (flags.space && i > 0) {
      out_ += ' ';
      if (flags.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    // Without the cast a byte from 0x80 up could be negative where char is signed, and would index
    // before the table.
    const auto c = static_cast<unsigned char>(s[i]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (flags.has_width && flags.width > width && flags.minus) {
    out_.append(static_cast<std::size_t>(flags.width - width), ' ');
  }
}

void Printer::FormatQuoted(std::string_view s) {
  // Cutting comes before quoting, so the precision counts characters of the source and never
  // removes the closing quote. The width, applied last, includes quotes and escapes.
  s = Truncate(s);
  std::string text;
  if (flags.sharp && CanBackquote(s)) {
    text = "`" + std::string(s) + "`";
  } else {
    AppendQuoted(text, s, '"', flags.plus);
  }
  Pad(text);
}

void Printer::FormatString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      // "%#v" gives double quotes even where "%#q" would use backquotes, because Scanner::Verb has
      // already moved sharp into sharp_v.
      if (flags.sharp_v) return FormatQuoted(s);
      return Pad(Truncate(s));
    case 's':
      return Pad(Truncate(s));
    case 'x':
      return FormatHexBytes(s, kLowerHex);
    case 'X':
      return FormatHexBytes(s, kUpperHex);
    case 'q':
      return FormatQuoted(s);
    default: {
      const Arg arg(s);
      BadVerb(verb, &arg);
    }
  }
}

// An error is shown through its text, so width, precision, quoting and hex work as for a string.
// Only "%+v" takes the detailed form; verbs outside this list give a mark like "%!d(error=boom)".
void Printer::FormatError(const ErrorArg& error, const Arg& arg, char32_t verb) {
  switch (verb) {
    case 'v':
      if (flags.plus_v) return FormatString(error.detailed(error.object), verb);
      [[fallthrough]];
    case 's':
    case 'x':
    case 'X':
    case 'q':
      return FormatString(error.text(error.object), verb);
    default:
      BadVerb(verb, &arg);
  }
}

// Width and precision apply to each item, not to the list: "%3s" of a and b gives "[  a   b]". An
// empty list gives "[]".
void Printer::FormatList(const std::vector<std::string>& items, char32_t verb) {
  out_ += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out_ += ' ';
    FormatString(items[i], verb);
  }
  out_ += ']';
}

// Parses a decimal number at format[i]; Go refuses numbers above 1e6.
bool ParseNumber(std::string_view format, std::size_t& i, int& value) {
  const std::size_t start = i;
  value = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Tested before the next digit is added, so value cannot pass 10000009 and never overflows an
    // int. Moving i to the end leaves the directive without a verb, which Scanner reports as
    // "%!(NOVERB)".
    if (value > 1000000) {  // too large: skip to the end like Go
      i = format.size();
      return false;
    }
    value = value * 10 + (format[i] - '0');
    ++i;
  }
  // False when there was no digit; value is then 0 and i has not moved.
  return i > start;
}

// An integer argument for * (width or precision); false when the argument is not an integer
// or is out of range.
bool IntFromArg(std::span<const Arg> args, std::size_t& arg_num, int& value) {
  if (arg_num >= args.size()) return false;
  // The argument is used up even when it turns out to be no integer, so the verb takes the one
  // after it. On failure value keeps what the caller had in it.
  const Arg& arg = args[arg_num++];
  std::int64_t n;
  if (const auto* i = std::get_if<std::int64_t>(&arg)) {
    n = *i;
  } else if (const auto* u = std::get_if<std::uint64_t>(&arg)) {
    // Tested while still unsigned, because a large value could turn negative in the cast and pass
    // the range test below.
    if (*u > 1000000) return false;
    n = static_cast<std::int64_t>(*u);
  } else {
    return false;
  }
  if (n > 1000000 || n < -1000000) return false;
  value = static_cast<int>(n);
  return true;
}

}  // namespace

namespace {

// Reads a format text directive by directive, as the platform's formatter does, writing through
// the printer; the state of the directive being read lives here.
class Scanner {
 public:
  // Keeps only views and references, so the text, the arguments and the output must outlive Run.
  // The printer gets the same output string.
  Scanner(std::string_view format, std::span<const Arg> args, std::string& out)
      : format_(format), args_(args), out_(out), p_(out) {}

  void Run() {
    while (i_ < format_.size()) {
      const std::size_t percent = format_.find('%', i_);
      if (percent == std::string_view::npos) {
        out_.append(format_, i_);
        break;
      }
      out_.append(format_, i_, percent - i_);
      i_ = percent + 1;
      if (!Directive()) break;
    }
    // Also runs after a directive that broke off: a lone "%" with the argument 5 gives
    // "%!(NOVERB)%!(EXTRA int=5)".
    Extra();
  }

 private:
  // One directive after its "%": flags, [index], width, precision, [index], verb. False when the
  // text ended before the verb.
  bool Directive() {
    good_arg_num_ = true;
    p_.flags = Flags{};
    ReadFlags();
    bool after_index = ArgNumber();
    ReadWidth(after_index);
    ReadPrecision(after_index);
    // An index may stand before the verb when none is pending: "%[2]*[1]d" with 7 and 4 takes the
    // width 4 from the second argument, then prints the first as "   7".
    if (!after_index) after_index = ArgNumber();
    if (i_ >= format_.size()) {
      out_ += "%!(NOVERB)";
      return false;
    }
    const auto [verb, size] = DecodeRune(format_, i_);
    i_ += size;
    Verb(verb);
    return true;
  }

  void ReadFlags() {
    for (; i_ < format_.size(); ++i_) {
      switch (format_[i_]) {
        case '#':
          p_.flags.sharp = true;
          break;
        case '0':
          // A '0' after '-' has no effect, and a '-' further on clears an earlier '0', so the
          // order of the two flags does not matter.
          p_.flags.zero = !p_.flags.minus;
          break;
        case '+':
          p_.flags.plus = true;
          break;
        case '-':
          p_.flags.minus = true;
          p_.flags.zero = false;
          break;
        case ' ':
          p_.flags.space = true;
          break;
        default:
          return;
      }
    }
  }

  // An explicit argument index [n] at the cursor (1-based in the text): true when it chose an
  // argument.
  bool ArgNumber() {
    if (i_ >= format_.size() || format_[i_] != '[') return false;
    // Stays set for the rest of the text, because once an index was used, Extra can no longer tell
    // which arguments were left out.
    reordered_ = true;
    const std::size_t close = format_.find(']', i_ + 1);
    if (close == std::string_view::npos) {
      // With no closing bracket only the '[' is skipped and reading goes on, so "%[d" ends as
      // "%!d(BADINDEX)".
      ++i_;
      good_arg_num_ = false;
      return false;
    }
    std::size_t k = i_ + 1;
    int index = 0;
    const bool ok = ParseNumber(format_, k, index) && k == close;
    i_ = close + 1;
    if (ok && index >= 1 && static_cast<std::size_t>(index) <= args_.size()) {
      arg_num_ = static_cast<std::size_t>(index - 1);
      return true;
    }
    good_arg_num_ = false;
    // A well-formed number out of range still counts as an index that was read, though it chose
    // nothing; good_arg_num_ makes Verb write the BADINDEX mark.
    return ok;
  }

  void ReadWidth(bool& after_index) {
    if (i_ < format_.size() && format_[i_] == '*') {
      ++i_;
      p_.flags.has_width = IntFromArg(args_, arg_num_, p_.flags.width);
      if (!p_.flags.has_width) out_ += "%!(BADWIDTH)";
      // A negative width argument means left alignment: -5 acts like the flag '-' with width 5,
      // and zero padding is dropped with it.
      if (p_.flags.width < 0) {
        p_.flags.width = -p_.flags.width;
        p_.flags.minus = true;
        p_.flags.zero = false;
      }
      after_index = false;
      return;
    }
    p_.flags.has_width = ParseNumber(format_, i_, p_.flags.width);
    // An index must stand directly before a '*' or the verb. In "%[1]5d" it is followed by a
    // literal width, so the directive is marked as a bad index.
    if (after_index && p_.flags.has_width) good_arg_num_ = false;
  }

  void ReadPrecision(bool& after_index) {
    if (i_ + 1 >= format_.size() || format_[i_] != '.') return;
    ++i_;
    if (after_index) good_arg_num_ = false;
    after_index = ArgNumber();
    if (i_ < format_.size() && format_[i_] == '*') {
      ++i_;
      p_.flags.has_precision = IntFromArg(args_, arg_num_, p_.flags.precision);
      // A negative precision argument is treated as none and, unlike a negative width, is marked
      // with BADPREC.
      if (p_.flags.precision < 0) {
        p_.flags.precision = 0;
        p_.flags.has_precision = false;
      }
      if (!p_.flags.has_precision) out_ += "%!(BADPREC)";
      after_index = false;
      return;
    }
    // The result is ignored on purpose: a '.' without digits means precision 0, so "%.f" equals
    // "%.0f".
    ParseNumber(format_, i_, p_.flags.precision);
    p_.flags.has_precision = true;
  }

  void Verb(char32_t verb) {
    // "%%" uses up no argument, and flags or a width before the second '%' have no effect.
    if (verb == '%') {
      out_ += '%';
      return;
    }
    if (!good_arg_num_ || arg_num_ >= args_.size()) {
      out_ += "%!";
      AppendRune(out_, verb);
      out_ += good_arg_num_ ? "(MISSING)" : "(BADINDEX)";
      return;
    }
    // For 'v' these two flags choose a different form instead of changing the number, so they are
    // moved out of sight of the number helpers: "%+v" of 5 gives "5", while "%+d" gives "+5".
    if (verb == 'v') {
      p_.flags.sharp_v = p_.flags.sharp;
      p_.flags.sharp = false;
      p_.flags.plus_v = p_.flags.plus;
      p_.flags.plus = false;
    }
    p_.PrintArg(args_[arg_num_], verb);
    ++arg_num_;
  }

  // Arguments left over (unless indexes chose the arguments).
  void Extra() {
    if (reordered_ || arg_num_ >= args_.size()) return;
    // The flags of the last directive are still set and would otherwise pad the values listed
    // here.
    p_.flags = Flags{};
    out_ += "%!(EXTRA ";
    for (std::size_t k = arg_num_; k < args_.size(); ++k) {
      if (k > arg_num_) out_ += ", ";
      p_.WriteTypeAndValue(args_[k]);
    }
    out_ += ')';
  }

  std::string_view format_;
  std::span<const Arg> args_;
  std::string& out_;
  Printer p_;
  std::size_t i_ = 0;
  // The next argument to use, counted from 0. An index sets it, and '*' and verbs move it on from
  // there, so a plain directive after "%[2]d" takes the third argument.
  std::size_t arg_num_ = 0;
  bool reordered_ = false;
  bool good_arg_num_ = true;
};

}  // namespace

std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  // Only a guess at the final size, to save reallocations; the string still grows when needed.
  out.reserve(format.size() + 16 * args.size());
  Scanner(format, args, out).Run();
  return out;
}

}  // namespace format_internal

}  // namespace svc::format
