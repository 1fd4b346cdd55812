// The service's one JSON writer: appends JSON text to a caller's string, strings with HTML-safe
// escapes (AppendQuoted, or WriteQuoted into a caller's memory), numbers in their shortest
// round-trip form (AppendDouble).
// A Writer is used by one thread at a time; a value that cannot be encoded (NaN, an infinity,
// invalid raw JSON) makes error() non-null, and the text written so far must then be discarded.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/errors/error.h"

namespace svc::json {

// Appends s as a JSON string with its quotes: `"` and `\` escaped; \b \f \n \r \t in short form;
// other bytes below 0x20 as \u00XX (lower-case hex); < > & as \u003c \u003e \u0026; U+2028 and
// U+2029 as \u2028 and \u2029; each byte of invalid UTF-8 as \ufffd; other text unchanged.
void AppendQuoted(std::string& out, std::string_view s);

// The most bytes AppendQuoted writes for a text of n bytes: each byte may become a six-byte escape.
[[nodiscard]] constexpr std::size_t MaxQuotedSize(std::size_t n) { return 6 * n + 2; }
// Writes what AppendQuoted appends into the memory at `out`, which must have room for
// MaxQuotedSize(s.size()) bytes; returns the end of what it wrote. For a caller that lays a text
// out in memory of its own (a log line) without a capacity check per piece.
[[nodiscard]] char* WriteQuoted(char* out, std::string_view s);

// Appends a finite double in its shortest round-trip form: plain decimal when 1e-6 <= |v| < 1e21
// (1 for 1.0, 100000000000000000000 for 1e20), exponent form otherwise (1e-07, 1e+21); -0 is "-0".
// The caller checks finiteness; a NaN or infinity appends nothing.
void AppendDouble(std::string& out, double v);

// Streams JSON tokens into a string. With an empty prefix and indent the text is compact;
// otherwise every element of a non-empty object or array starts on a new line made of prefix and
// one indent per nesting level, and a member's key is followed by ": ". Empty objects and arrays
// stay "{}" and "[]". The first line carries no prefix.
class Writer {
 public:
  explicit Writer(std::string& out, std::string prefix = "", std::string indent = "");

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The next member's name; must be followed by exactly one value.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  // NaN and the infinities fail with "json: unsupported value: NaN" ("+Inf", "-Inf").
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A value that is already JSON text: checked, compacted (or re-indented) and HTML-escaped like
  // any other string; invalid text fails the writer.
  void Raw(std::string_view already_encoded_json);

  // Records a failure (the first one wins); later tokens are still accepted.
  void Fail(errors::Error error);
  // The first failure, null when none.
  [[nodiscard]] errors::Error error() const { return error_; }

 private:
  struct Frame {
    bool object;
    bool has_members;
    bool awaiting_value;  // objects only: a key was written, its value not yet
  };
  void BeforeValue();
  void Open(bool object);
  void Close(bool object);
  void NewLine(std::size_t depth);

  std::string& out_;
  std::string prefix_;
  std::string indent_;
  bool pretty_;
  // Nesting rarely goes deep: the first levels need no allocation.
  boost::container::small_vector<Frame, 8> stack_;
  errors::Error error_;
};

}  // namespace svc::json
