#include "service/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "service/base/text/ascii.h"
#include "service/base/text/utf8.h"

namespace svc::json {
namespace {

// True for an ASCII byte written unchanged: printable (DEL included) and none of " \\ < > &.
constexpr bool IsPlainByteRule(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// The rule as a table: one load per byte in the loop that finds runs of plain bytes.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = IsPlainByteRule(static_cast<unsigned char>(c));
  return table;
}();

bool IsPlainByte(unsigned char c) { return kPlainBytes[c]; }

// Where escaped text goes: a string that grows as it is appended to, or memory that has room for
// all of it (see WriteQuoted). The escaping below is written once for both.
class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void Put(char c) { out_ += c; }
  void Put(const char* p, std::size_t n) { out_.append(p, n); }

 private:
  std::string& out_;
};

class MemorySink {
 public:
  explicit MemorySink(char* at) : at_(at) {}
  void Put(char c) { *at_++ = c; }
  void Put(const char* p, std::size_t n) {
    std::memcpy(at_, p, n);
    at_ += n;
  }
  [[nodiscard]] char* end() const { return at_; }

 private:
  char* at_;
};

// Puts a literal without its terminating zero.
template <class Sink, std::size_t N>
void PutLiteral(Sink& out, const char (&literal)[N]) {
  out.Put(literal, N - 1);
}

template <class Sink>
void PutEscapedByte(Sink& out, unsigned char c) {
  const char escape[6] = {
      '\\', 'u', '0', '0', text::kLowerHexDigits[c >> 4], text::kLowerHexDigits[c & 0xF]};
  out.Put(escape, sizeof escape);
}

// True for the UTF-8 forms of U+2028 and U+2029 at s[i], which a valid 3-byte sequence starts.
bool IsLineSeparator(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (s[i + 2] == '\xA8' || s[i + 2] == '\xA9');
}

#if defined(__SSE2__)
// The bits of the bytes in v that are not plain ASCII. Compared as signed bytes, 0x80 and above
// are negative: one comparison finds both the control bytes and the bytes of non-ASCII sequences.
[[gnu::always_inline]] inline unsigned SpecialMask(__m128i v) {
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}

unsigned SpecialBytes(const char* p) {
  return SpecialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Of the n bytes at p (4 <= n < 16), the position of the first that is not plain ASCII (n when
// there is none). They are read as two halves of 8 (or 4) bytes each, the second ending at the
// last byte: the halves overlap when n is short of twice their size, and a special byte in the
// overlap is found in the first half.
std::size_t ShortPlainEnd(const char* p, std::size_t n) {
  std::size_t half = 8;
  __m128i v;
  if (n >= 8) {
    v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)));
  } else {
    half = 4;
    std::int32_t first = 0;
    std::int32_t last = 0;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    v = _mm_unpacklo_epi32(_mm_cvtsi32_si128(first), _mm_cvtsi32_si128(last));
  }
  const unsigned mask = SpecialMask(v) & ((1u << (2 * half)) - 1);
  if (mask == 0) return n;
  const unsigned low = mask & ((1u << half) - 1);
  if (low != 0) return static_cast<std::size_t>(__builtin_ctz(low));
  return n - half + static_cast<std::size_t>(__builtin_ctz(mask >> half));
}
#endif

// From `from`, the position of the first byte that is not plain ASCII (s.size() when there is
// none). Text of 16 bytes or more is looked at 16 bytes at a time, its tail in the last 16;
// 4 to 15 bytes in one look (see ShortPlainEnd); fewer byte by byte.
std::size_t PlainASCIIEnd(std::string_view s, std::size_t from) {
#if defined(__SSE2__)
  if (s.size() >= 16) {
    for (; s.size() - from >= 16; from += 16) {
      if (const unsigned mask = SpecialBytes(s.data() + from); mask != 0) {
        return from + static_cast<std::size_t>(__builtin_ctz(mask));
      }
    }
    if (from == s.size()) return from;
    // The last 16 bytes overlap those before `from`, which are not looked at again.
    const std::size_t last = s.size() - 16;
    const unsigned mask = SpecialBytes(s.data() + last) >> (from - last);
    return mask == 0 ? s.size() : from + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  if (s.size() - from >= 4) return from + ShortPlainEnd(s.data() + from, s.size() - from);
#endif
  while (from < s.size() && IsPlainByte(static_cast<unsigned char>(s[from]))) ++from;
  return from;
}

// Copies the plain ASCII bytes at the start of s to `to` with the loads that look at them (a text
// is read once), and returns how many it copied: s.size() when every byte is plain. Text of 16
// bytes or more goes 16 bytes at a time, its tail in the last 16; 4 to 15 bytes in two
// overlapping halves; fewer byte by byte. A block holding a byte that is not plain is not copied,
// and the count stops at its start.
std::size_t CopyPlainPrefix(char* to, std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  if (n >= 16) {
    std::size_t from = 0;
    for (; n - from >= 16; from += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
      if (SpecialMask(v) != 0) return from;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + from), v);
    }
    if (from == n) return n;
    // The last 16 bytes overlap those copied already, which are plain: a byte that is not lies
    // at `from` or after.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    if (SpecialMask(v) != 0) return from;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), v);
    return n;
  }
  if (n >= 8) {
    const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8));
    if (SpecialMask(_mm_unpacklo_epi64(first, last)) != 0) return 0;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), first);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + n - 8), last);
    return n;
  }
  if (n >= 4) {
    std::int32_t first = 0;
    std::int32_t last = 0;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    const __m128i v = _mm_unpacklo_epi32(_mm_cvtsi32_si128(first), _mm_cvtsi32_si128(last));
    if ((SpecialMask(v) & 0xFF) != 0) return 0;
    std::memcpy(to, &first, 4);
    std::memcpy(to + n - 4, &last, 4);
    return n;
  }
#endif
  std::size_t i = 0;
  for (; i < n && IsPlainByte(static_cast<unsigned char>(p[i])); ++i) to[i] = p[i];
  return i;
}

// The end of the run from `from` of bytes written as they are: plain ASCII bytes and valid UTF-8
// sequences other than the line separators.
std::size_t PlainRunEnd(std::string_view s, std::size_t from) {
  std::size_t run = from;
  for (;;) {
    run = PlainASCIIEnd(s, run);
    if (run == s.size() || static_cast<unsigned char>(s[run]) < 0x80) return run;
    // Non-ASCII characters mostly come together (a word of Chinese): they are walked one by one
    // until ASCII comes again, without a block scan between them.
    do {
      const std::size_t length = text::SequenceLength(s, run);
      if (length == 0 || (length == 3 && IsLineSeparator(s, run))) return run;
      run += length;
    } while (run < s.size() && static_cast<unsigned char>(s[run]) >= 0x80);
  }
}

// Puts the inside of a JSON string (no quotes) by the rules of AppendQuoted. When
// `already_escaped` is set, s comes from valid JSON text: its escape sequences are kept as they
// are.
template <class Sink>
void PutStringBody(Sink& out, std::string_view s, bool already_escaped) {
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of bytes written as they are goes out in one append.
    const std::size_t run = PlainRunEnd(s, i);
    if (run > i) {
      out.Put(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          PutLiteral(out, "\\\"");
          break;
        case '\\':
          if (already_escaped && i + 1 < s.size()) {
            out.Put(s.data() + i, 2);
            ++i;
          } else {
            PutLiteral(out, "\\\\");
          }
          break;
        case '\b':
          PutLiteral(out, "\\b");
          break;
        case '\f':
          PutLiteral(out, "\\f");
          break;
        case '\n':
          PutLiteral(out, "\\n");
          break;
        case '\r':
          PutLiteral(out, "\\r");
          break;
        case '\t':
          PutLiteral(out, "\\t");
          break;
        case '<':
        case '>':
        case '&':
          PutEscapedByte(out, c);
          break;
        default:
          if (c < 0x20) {
            PutEscapedByte(out, c);
          } else {
            out.Put(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Here the run stopped: an invalid sequence, or U+2028 / U+2029 (E2 80 A8 / E2 80 A9), which
    // end lines in JavaScript.
    if (text::SequenceLength(s, i) == 0) {
      PutLiteral(out, "\\ufffd");
      ++i;
      continue;
    }
    out.Put(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
    i += 3;
  }
}

// The inside of a JSON string written into memory with room for six bytes per byte of s.
[[gnu::noinline]] char* WriteStringBody(char* out, std::string_view s) {
  MemorySink sink(out);
  PutStringBody(sink, s, false);
  return sink.end();
}

errors::Error Misuse(std::string_view what) {
  return errors::Plain("json: writer misuse: " + std::string(what));
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  StringSink sink(out);
  sink.Put('"');
  PutStringBody(sink, s, false);
  sink.Put('"');
}

char* WriteQuoted(char* out, std::string_view s) {
  *out++ = '"';
  // Most texts are plain ASCII throughout: copied as they are looked at. The escaping takes over
  // where they are not (the bytes before are ASCII, so no sequence starts before that place), in
  // a function of its own that keeps this one small.
  const std::size_t plain = CopyPlainPrefix(out, s);
  out += plain;
  if (plain < s.size()) out = WriteStringBody(out, s.substr(plain));
  *out++ = '"';
  return out;
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return;
  // The shortest digits that read back to v, as d.ddde±XX.
  char buf[64];
  const auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, sci.ptr - buf);
  const double magnitude = std::fabs(v);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out += text;
    return;
  }
  // Plain decimal from the same digits, padded with zeros as needed (never extra digits).
  const std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char d : mantissa) {
    if (d != '.') digits += d;
  }
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

Writer::Writer(std::string& out, std::string prefix, std::string indent)
    : out_(out),
      prefix_(std::move(prefix)),
      indent_(std::move(indent)),
      pretty_(!prefix_.empty() || !indent_.empty()) {}

void Writer::Fail(errors::Error error) {
  if (error_ == nullptr) error_ = std::move(error);
}

void Writer::NewLine(std::size_t depth) {
  out_ += '\n';
  out_ += prefix_;
  for (std::size_t i = 0; i < depth; ++i) out_ += indent_;
}

void Writer::BeforeValue() {
  if (stack_.empty()) return;
  Frame& top = stack_.back();
  if (top.object) {
    if (!top.awaiting_value) Fail(Misuse("an object member without a key"));
    top.awaiting_value = false;
    return;
  }
  if (top.has_members) out_ += ',';
  top.has_members = true;
  if (pretty_) NewLine(stack_.size());
}

void Writer::Open(bool object) {
  BeforeValue();
  out_ += object ? '{' : '[';
  stack_.push_back(Frame{object, false, false});
}

void Writer::Close(bool object) {
  if (stack_.empty() || stack_.back().object != object) {
    Fail(Misuse(object ? "EndObject without an open object" : "EndArray without an open array"));
    return;
  }
  const Frame closed = stack_.back();
  stack_.pop_back();
  if (closed.awaiting_value) Fail(Misuse("a key without its value"));
  if (pretty_ && closed.has_members) NewLine(stack_.size());
  out_ += object ? '}' : ']';
}

void Writer::BeginObject() { Open(true); }
void Writer::EndObject() { Close(true); }
void Writer::BeginArray() { Open(false); }
void Writer::EndArray() { Close(false); }

void Writer::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back().object || stack_.back().awaiting_value) {
    Fail(Misuse("a key outside an object or after another key"));
  } else {
    Frame& top = stack_.back();
    if (top.has_members) out_ += ',';
    top.has_members = true;
    top.awaiting_value = true;
    if (pretty_) NewLine(stack_.size());
  }
  AppendQuoted(out_, key);
  out_ += pretty_ ? ": " : ":";
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void Writer::Int(std::int64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Uint(std::uint64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Double(double v) {
  BeforeValue();
  if (!std::isfinite(v)) {
    Fail(errors::Plain(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN"
                                                                   : v > 0       ? "+Inf"
                                                                                 : "-Inf")));
    out_ += "null";
    return;
  }
  AppendDouble(out_, v);
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Raw(std::string_view text) {
  BeforeValue();
  if (!nlohmann::json::accept(text)) {
    Fail(errors::Plain("json: invalid raw JSON value"));
    out_ += "null";
    return;
  }
  // Valid JSON: drop insignificant white space, re-escape strings, lay out like our own values.
  const std::size_t base = stack_.size();
  std::size_t depth = 0;
  const auto skip_space = [&](std::size_t i) {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
      ++i;
    }
    return i;
  };
  std::size_t i = skip_space(0);
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      out_ += '"';
      StringSink sink(out_);
      PutStringBody(sink, text.substr(i + 1, end - i - 1), true);
      out_ += '"';
      i = end + 1;
    } else if (c == '{' || c == '[') {
      const std::size_t next = skip_space(i + 1);
      if (text[next] == (c == '{' ? '}' : ']')) {
        out_ += c == '{' ? "{}" : "[]";
        i = next + 1;
        continue;
      }
      out_ += c;
      ++depth;
      if (pretty_) NewLine(base + depth);
      ++i;
    } else if (c == '}' || c == ']') {
      --depth;
      if (pretty_) NewLine(base + depth);
      out_ += c;
      ++i;
    } else if (c == ',') {
      out_ += ',';
      if (pretty_) NewLine(base + depth);
      ++i;
    } else if (c == ':') {
      out_ += pretty_ ? ": " : ":";
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else {
      out_ += c;
      ++i;
    }
  }
}

}  // namespace svc::json
