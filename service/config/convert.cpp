#include "service/config/convert.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "service/base/format/format.h"
#include "service/base/text/ascii.h"

namespace svc::config {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string SyntaxError(std::string_view func, std::string_view text) {
  return format::Format("strconv.{}: parsing {}: invalid syntax", func, format::Quote(text));
}

std::string RangeError(std::string_view func, std::string_view text) {
  return format::Format("strconv.{}: parsing {}: value out of range", func, format::Quote(text));
}

// "_" may only separate digits, or follow a base prefix; it may not end the number.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class UintStatus { kOk, kSyntax, kRange };

// Digits without a sign: in `base`, or for base 0 with an optional base prefix (and "_" between
// digits); `original` is the caller's text (for "_" rules).
UintStatus ParseUnsignedDigits(std::string_view s, std::string_view original, int bits,
                               unsigned base, std::uint64_t& out) {
  if (s.empty()) return UintStatus::kSyntax;
  const bool prefixed = base == 0;
  if (prefixed) base = 10;
  if (prefixed && s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const std::uint64_t max_value =
      bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned digit;
    if (c == '_' && prefixed) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      digit = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return UintStatus::kSyntax;
    }
    if (digit >= base) return UintStatus::kSyntax;
    if (n >= cutoff) return UintStatus::kRange;
    n *= base;
    const std::uint64_t next = n + digit;
    if (next < n || next > max_value) return UintStatus::kRange;
    n = next;
  }
  if (underscores && !UnderscoreOK(original)) return UintStatus::kSyntax;
  out = n;
  return UintStatus::kOk;
}

void AppendHex(std::string& out, unsigned value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += text::kLowerHexDigits[(value >> shift) & 0xF];
  }
}

// The byte quoting of duration errors: non-ASCII and control bytes as \xNN.
std::string QuoteDuration(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string InvalidDuration(std::string_view original) {
  return "time: invalid duration " + QuoteDuration(original);
}

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

// Leading decimal digits; false on overflow of 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  std::size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits: the digits that fit, and 10^(their count); the rest are dropped.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  std::size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool UnitNanoseconds(std::string_view unit, std::uint64_t& ns) {
  struct Unit {
    std::string_view name;
    std::uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  };
  for (const Unit& u : kUnits) {
    if (u.name == unit) {
      ns = u.ns;
      return true;
    }
  }
  return false;
}

}  // namespace

errors::Result<std::uint64_t> ParseUint(std::string_view text, int bits) {
  std::uint64_t value = 0;
  switch (ParseUnsignedDigits(text, text, bits, 0, value)) {
    case UintStatus::kOk:
      break;
    case UintStatus::kSyntax:
      return errors::Plain(SyntaxError("ParseUint", text));
    case UintStatus::kRange:
      return errors::Plain(RangeError("ParseUint", text));
  }
  return value;
}

errors::Result<std::int64_t> ParseInt(std::string_view text, int bits, int base) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const UintStatus status =
      ParseUnsignedDigits(digits, text, 64, static_cast<unsigned>(base), magnitude);
  if (status == UintStatus::kSyntax) return errors::Plain(SyntaxError("ParseInt", text));
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (status == UintStatus::kRange || (!negative && magnitude >= cutoff) ||
      (negative && magnitude > cutoff)) {
    return errors::Plain(RangeError("ParseInt", text));
  }
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

errors::Result<bool> ParseBool(std::string_view text) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == word) return false;
  }
  return errors::Plain(SyntaxError("ParseBool", text));
}

errors::Result<std::int64_t> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::int64_t{0};
  if (s.empty()) return errors::Plain(InvalidDuration(original));
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9')))
      return errors::Plain(InvalidDuration(original));
    const std::size_t before_int = s.size();
    std::uint64_t whole = 0;
    if (!LeadingInt(s, whole)) return errors::Plain(InvalidDuration(original));
    const bool has_int = before_int != s.size();
    std::uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t before_fraction = s.size();
      LeadingFraction(s, fraction, scale);
      has_fraction = before_fraction != s.size();
    }
    if (!has_int && !has_fraction) return errors::Plain(InvalidDuration(original));
    std::size_t unit_length = 0;
    while (unit_length < s.size() && s[unit_length] != '.' &&
           !(s[unit_length] >= '0' && s[unit_length] <= '9')) {
      ++unit_length;
    }
    if (unit_length == 0) {
      return errors::Plain("time: missing unit in duration " + QuoteDuration(original));
    }
    const std::string_view unit_name = s.substr(0, unit_length);
    s.remove_prefix(unit_length);
    std::uint64_t unit = 0;
    if (!UnitNanoseconds(unit_name, unit)) {
      return errors::Plain("time: unknown unit " + QuoteDuration(unit_name) + " in duration " +
                           QuoteDuration(original));
    }
    if (whole > kMaxMagnitude / unit) return errors::Plain(InvalidDuration(original));
    whole *= unit;
    if (fraction > 0) {
      // At most 3.6e12 (an hour in nanoseconds) is added, so the double is exact enough.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (whole > kMaxMagnitude) return errors::Plain(InvalidDuration(original));
    }
    total += whole;
    if (total > kMaxMagnitude) return errors::Plain(InvalidDuration(original));
  }
  if (negative) return static_cast<std::int64_t>(0 - total);
  if (total > kMaxMagnitude - 1) return errors::Plain(InvalidDuration(original));
  return static_cast<std::int64_t>(total);
}

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[512];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";  // cannot happen: 512 bytes hold any fixed double
  return std::string(buffer, end);
}

}  // namespace svc::config
