// The one-pass scan: a recursive descent over the JSON grammar that gives up at the first thing
// it cannot vouch for. What it accepts is a subset of what the decoder (extjson.cpp, on the JSON
// parser in strict mode) accepts as plain JSON; it is stricter wherever that keeps it simple.
#include "service/document/extjson_scan.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "service/base/text/ascii.h"
#include "service/base/text/utf8.h"
#include "service/document/extjson.h"
#include "service/document/extjson_detail.h"

namespace svc::document {
namespace {

static_assert(kMaxScanDepth <= kMaxExtendedJSONDepth);

// Whole numbers of up to 18 digits fit an int64 (the decoder refuses larger ones than it holds).
constexpr std::size_t kMaxWholeDigits = 18;
// A number with a fraction or an exponent below 10^300 is a finite double (the decoder refuses
// an infinity); a tiny one rounds towards zero, which the decoder takes.
constexpr long long kMaxDecimalExponent = 300;

// Where a value sits, as far as the search for the key cares.
enum class Place { kTop, kMember, kElsewhere };

// The bytes a text holds as they are: printable ASCII but '"' and '\'.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

class Scanner {
 public:
  Scanner(std::string_view text, std::string_view member, std::string_view key)
      : p_(text.data()), end_(text.data() + text.size()), member_(member), key_(key) {}

  KeyScan Run() {
    SkipSpace();
    if (!Peek('{') || !Object(0, Place::kTop)) return KeyScan::kUnsure;
    SkipSpace();
    if (p_ != end_) return KeyScan::kUnsure;
    return found_ ? KeyScan::kPresent : KeyScan::kAbsent;
  }

 private:
  bool Peek(char c) const { return p_ != end_ && *p_ == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++p_;
    return true;
  }
  bool PeekDigit() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }

  // The loops over bytes advance a local pointer: a store through a char pointer may alias
  // the member, which would be written back at every byte.
  void SkipSpace() {
    const char* p = p_;
    while (p != end_ && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    p_ = p;
  }

  // At '{', the object at the given nesting level.
  bool Object(int depth, Place place) {
    if (depth > kMaxScanDepth) return false;
    ++p_;
    SkipSpace();
    if (Eat('}')) return true;
    for (bool first = true;; first = false) {
      std::string_view name;
      if (!Key(&name)) return false;
      // The decoder turns such an object into a typed value, or refuses it.
      if (first && detail::IsWrapperKey(name)) return false;
      if (place == Place::kMember && name == key_) found_ = true;
      SkipSpace();
      if (!Eat(':')) return false;
      SkipSpace();
      const Place inner =
          place == Place::kTop && name == member_ ? Place::kMember : Place::kElsewhere;
      if (!Value(depth + 1, inner)) return false;
      SkipSpace();
      if (Eat('}')) return true;
      if (!Eat(',')) return false;
      SkipSpace();
    }
  }

  // At '[', the array at the given nesting level.
  bool Array(int depth) {
    if (depth > kMaxScanDepth) return false;
    ++p_;
    SkipSpace();
    if (Eat(']')) return true;
    for (;;) {
      if (!Value(depth + 1, Place::kElsewhere)) return false;
      SkipSpace();
      if (Eat(']')) return true;
      if (!Eat(',')) return false;
      SkipSpace();
    }
  }

  bool Value(int depth, Place place) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object(depth, place);
      case '[':
        return Array(depth);
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  bool Word(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Moves past plain bytes and well-formed UTF-8 sequences; false at a byte that starts none.
  bool SkipPlain() {
    const char* p = p_;
    for (;;) {
      while (p != end_ && kPlainBytes[static_cast<unsigned char>(*p)]) ++p;
      if (p == end_ || static_cast<unsigned char>(*p) < 0x80) break;
      const std::size_t length = text::SequenceLength(std::string_view(p, end_ - p), 0);
      if (length == 0) return false;
      p += length;
    }
    p_ = p;
    return true;
  }

  // At a key's opening quote. Without escapes its bytes are the decoded key (an escape could
  // also hide a NUL byte, which the decoder refuses in a key).
  bool Key(std::string_view* name) {
    if (!Eat('"')) return false;
    const char* start = p_;
    if (!SkipPlain() || !Peek('"')) return false;
    *name = std::string_view(start, p_ - start);
    ++p_;
    return true;
  }

  // At a text's opening quote.
  bool String() {
    ++p_;
    for (;;) {
      if (!SkipPlain() || p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\' || !Escape()) return false;  // a control character or a bad escape
    }
  }

  // After a backslash. \u takes code points outside the surrogates only: the decoder checks
  // the pairing of surrogates, so a text holding one is left to it.
  bool Escape() {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (end_ - p_ < 4) return false;
    unsigned unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = text::HexValue(*p_++);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit < 0xD800 || unit > 0xDFFF;
  }

  // Decimal digits; their number.
  std::size_t Digits() {
    const char* p = p_;
    while (p != end_ && *p >= '0' && *p <= '9') ++p;
    const auto count = static_cast<std::size_t>(p - p_);
    p_ = p;
    return count;
  }

  // JSON's number grammar, within the ranges the decoder takes (see kMaxWholeDigits and
  // kMaxDecimalExponent).
  bool Number() {
    Eat('-');
    std::size_t whole = 0;
    if (Eat('0')) {
      whole = 1;
    } else if ((whole = Digits()) == 0) {
      return false;
    }
    bool decimal = false;
    if (Eat('.')) {
      if (Digits() == 0) return false;
      decimal = true;
    }
    long long exponent = 0;
    if (Eat('e') || Eat('E')) {
      decimal = true;
      const bool negative = !Eat('+') && Eat('-');
      if (!PeekDigit()) return false;
      for (; PeekDigit(); ++p_) {
        exponent = std::min(exponent * 10 + (*p_ - '0'), 10 * kMaxDecimalExponent);
      }
      if (negative) exponent = -exponent;
    }
    if (!decimal) return whole <= kMaxWholeDigits;
    return static_cast<long long>(whole) + exponent <= kMaxDecimalExponent;
  }

  const char* p_;
  const char* const end_;
  std::string_view member_;
  std::string_view key_;
  bool found_ = false;
};

}  // namespace

KeyScan ScanForKey(std::string_view text, std::string_view member, std::string_view key) {
  return Scanner(text, member, key).Run();
}

}  // namespace svc::document
