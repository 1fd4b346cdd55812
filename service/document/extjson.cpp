// Decoding of Extended JSON: a SAX handler on the JSON parser builds the values bottom-up, so an
// object is complete (all its members, in order) when its wrapper form is decided.
#include "service/document/extjson.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "service/base/format/format.h"
#include "service/base/text/utf8.h"
#include "service/document/extjson_detail.h"

namespace svc::document {
namespace {

using Json = nlohmann::json;
using format::Quote;

class Builder {
 public:
  // The decoded top-level document; null when the text was JSON null.
  [[nodiscard]] DocumentRef TakeDocument() { return std::move(root_); }
  [[nodiscard]] const errors::Error& error() const { return error_; }

  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(Json::number_integer_t n) { return Put(IntegerValue(n)); }
  bool number_unsigned(Json::number_unsigned_t n) {
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return OutOfRange(std::to_string(n));
    return Put(IntegerValue(static_cast<std::int64_t>(n)));
  }
  bool number_float(Json::number_float_t d, const Json::string_t& text) {
    // The parser hands whole numbers too large for 64 bits over as floating point.
    if (text.find_first_of(".eE") == std::string::npos) return OutOfRange(text);
    if (!std::isfinite(d)) return OutOfRange(text);
    return Put(Value(d));
  }
  bool string(Json::string_t& s) { return Put(Value(std::move(s))); }
  bool binary(Json::binary_t&) { return Fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return Open(true); }
  bool key(Json::string_t& k) {
    if (k.find('\0') != std::string::npos) return Fail("a key holds a NUL byte: " + Quote(k));
    frames_.back().members.push_back(detail::Member{std::move(k), Value(), false});
    return true;
  }
  bool end_object() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    Value value;
    if (errors::Error err = detail::MakeObject(std::move(frame.members), &value); err != nullptr) {
      error_ = err;
      return false;
    }
    const bool typed = !value.IsDocument();  // a wrapper object's value is never a document
    return Put(std::move(value), typed);
  }
  bool start_array(std::size_t) { return Open(false); }
  bool end_array() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return Put(Value(std::make_shared<Array>(std::move(frame.elements))));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The parser's message without its "[json.exception.parse_error.101] " tag.
    std::string_view text = e.what();
    if (!text.empty() && text.front() == '[') {
      const std::size_t end = text.find("] ");
      if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return Fail(std::string(text));
  }

 private:
  struct Frame {
    bool object;
    std::vector<detail::Member> members;  // objects: in the order written
    Array elements;                       // arrays
  };

  static Value IntegerValue(std::int64_t n) {
    if (n >= INT32_MIN && n <= INT32_MAX) return Value(static_cast<std::int32_t>(n));
    return Value(n);
  }

  bool Fail(std::string text) {
    if (error_ == nullptr) error_ = errors::Plain("extended JSON: " + std::move(text));
    return false;
  }
  bool OutOfRange(const std::string& text) {
    return Fail("number " + text + ": value out of range");
  }

  bool Open(bool object) {
    if (frames_.empty() && !object) return TopLevelNotObject("an array");
    if (static_cast<int>(frames_.size()) > kMaxExtendedJSONDepth) {
      return Fail("nesting deeper than " + std::to_string(kMaxExtendedJSONDepth) + " levels");
    }
    frames_.push_back(Frame{object, {}, {}});
    return true;
  }

  bool TopLevelNotObject(const char* what) {
    return Fail(std::string("the top-level value must be an object or null, not ") + what);
  }

  bool Put(Value value, bool typed = false) {
    if (frames_.empty()) {
      if (value.IsNull()) return true;  // the text null: an empty document
      if (value.IsDocument()) {
        root_ = value.AsDocument();
        return true;
      }
      if (value.IsString()) return TopLevelNotObject("a string");
      if (value.Is<bool>()) return TopLevelNotObject("a boolean");
      if (value.Is<std::int32_t>() || value.Is<std::int64_t>() || value.Is<double>()) {
        return TopLevelNotObject("a number");
      }
      return TopLevelNotObject("a typed value");  // a wrapper object such as {"$oid": ...}
    }
    Frame& top = frames_.back();
    if (top.object) {
      top.members.back().value = std::move(value);
      top.members.back().typed = typed;
    } else {
      top.elements.push_back(std::move(value));
    }
    return true;
  }

  std::vector<Frame> frames_;
  DocumentRef root_;
  errors::Error error_;
};

}  // namespace

errors::Result<DocumentRef> DecodeExtendedJSON(std::string_view text) {
  // The parser refuses invalid UTF-8; callers' text may hold it inside strings.
  std::string repaired;
  if (!text::IsValidUtf8(text)) repaired = text::ToValidUtf8(text);
  const std::string_view input = repaired.empty() ? text : std::string_view(repaired);
  Builder builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(input.begin(), input.end(), &builder, Json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception& e) {
    // The handler reports every parser failure itself; this catches only allocation failures.
    return errors::Plain(std::string("extended JSON: ") + e.what());
  }
  if (!ok) {
    errors::Error err = builder.error();
    if (err == nullptr) err = errors::Plain("extended JSON: invalid input");
    return err;
  }
  DocumentRef document = builder.TakeDocument();
  if (document == nullptr) document = std::make_shared<Document>();
  return document;
}

}  // namespace svc::document
