// The wrapper objects of Extended JSON v2 and the typed values they stand for.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "service/base/format/format.h"
#include "service/base/text/ascii.h"
#include "service/base/text/base64.h"
#include "service/base/text/decimal.h"
#include "service/document/extjson_detail.h"

namespace svc::document::detail {
namespace {

using Members = std::vector<Member>;

// Gives wrapper errors one form, such as "extended JSON: invalid $uuid value: not a UUID: ...".
// Both views are copied into the message, so temporary strings may be passed.
errors::Error Invalid(std::string_view wrapper, std::string_view why) {
  return errors::Plain("extended JSON: invalid " + std::string(wrapper) +
                       " value: " + std::string(why));
}

// The nested object of a wrapper, when it holds exactly the given keys (in any order).
const Document* ExactKeys(const Value& value, std::initializer_list<std::string_view> keys) {
  // A value of another type gives null, as do wrong keys, so callers test the result once and can
  // then use Find on each listed key without a further check.
  const DocumentRef* document = value.TryAs<DocumentRef>();
  // With distinct keys in the list, an equal size and the presence of each key leave no room for
  // an extra member: for t and i, {"t":1,"i":2,"x":3} fails on its size and {"t":1,"x":2} on the
  // missing i.
  if (document == nullptr || *document == nullptr || (*document)->size() != keys.size()) {
    return nullptr;
  }
  for (std::string_view key : keys) {
    if (!(*document)->Contains(key)) return nullptr;
  }
  // A borrowed pointer: the document still belongs to value and must not be used after it is gone.
  return document->get();
}

// Accepts both integer widths, because bare numbers are decoded by size: in a $timestamp, 1
// arrives as int32 and 4294967295 as int64. A double gives nothing, even a whole one such as 1.0.
std::optional<std::int64_t> WholeNumber(const Value& value) {
  if (const auto* n = value.TryAs<std::int32_t>()) return *n;
  if (const auto* n = value.TryAs<std::int64_t>()) return *n;
  return std::nullopt;
}

std::optional<double> ParseDouble(const std::string& text) {
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  // Only the numeric forms (from_chars also reads "inf" and "nan").
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) {
    return std::nullopt;
  }
  double d = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, d);
  // The character filter alone lets malformed texts through. On 1.2.3, from_chars stops at the
  // second point, so ptr falls short of end; +1 fails because a leading plus is not accepted;
  // 1e400 is reported as out of range.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return d;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" as 16 bytes.
std::optional<std::vector<std::uint8_t>> ParseUUID(std::string_view text) {
  // The fixed length makes the indexing below valid: hyphens at 8, 13, 18 and 23 leave groups of
  // even length, so text[i + 1] never lands on a hyphen position or past index 35.
  if (text.size() != 36) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = text::HexValue(text[i]);
    const int low = text::HexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The digits 7 and 3 give 7 * 16 + 3 = 115, or 0x73. The 32 digits left after the hyphens make
    // exactly 16 bytes.
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    i += 2;
  }
  return bytes;
}

// Reads either form into base64 and subtype, then checks both texts in one place. MakeWrapper
// passes the members on without looking at their number, so it is tested here.
errors::Error MakeBinary(const Members& m, Value* out) {
  constexpr std::string_view kName = "$binary";
  std::string base64;
  std::string subtype;
  if (m.size() == 1) {
    const Document* fields = ExactKeys(m[0].value, {"base64", "subType"});
    if (fields == nullptr || !fields->Find("base64")->IsString() ||
        !fields->Find("subType")->IsString()) {
      return Invalid(kName, "want {\"base64\": text, \"subType\": hexadecimal text}");
    }
    base64 = fields->Find("base64")->AsString();
    subtype = fields->Find("subType")->AsString();
  } else if (m.size() == 2 && m[1].key == "$type" && m[0].value.IsString() &&
             m[1].value.IsString()) {  // the version 1 form {"$binary": .., "$type": ..}
    base64 = m[0].value.AsString();
    subtype = m[1].value.AsString();
  } else {
    return Invalid(kName, "want {\"base64\": text, \"subType\": hexadecimal text}");
  }
  // Two digits at most keep the value within one byte: ff gives 255, while 100 is refused here
  // before the cast below could cut it.
  if (subtype.empty() || subtype.size() > 2) return Invalid(kName, "bad subType " + subtype);
  int type = 0;
  for (char c : subtype) {
    if (text::HexValue(c) < 0) return Invalid(kName, "bad subType " + subtype);
    // Digits are taken from left to right: 80 gives 8, then 8 * 16 + 0 = 128.
    type = type * 16 + text::HexValue(c);
  }
  std::optional<std::string> decoded = text::Base64Decode(base64);
  std::optional<std::vector<std::uint8_t>> data;
  if (decoded) data.emplace(decoded->begin(), decoded->end());
  if (!data) return Invalid(kName, "bad base64 text");
  *out = Binary{static_cast<std::uint8_t>(type), std::move(*data)};
  return nullptr;
}

errors::Error MakeDate(const Members& m, Value* out) {
  const Value& v = m[0].value;
  // By now a bare 42 and {"$numberInt":"42"} hold the same integer, so only the typed flag of the
  // member tells them apart.
  if (std::optional<std::int64_t> millis = WholeNumber(v); millis && m[0].typed) {
    *out = DateTime{*millis};  // {"$numberLong": ..}; a bare number is not a date
    return nullptr;
  }
  if (v.IsString()) {
    if (std::optional<std::int64_t> millis = ParseRFC3339(v.AsString())) {
      *out = DateTime{*millis};
      return nullptr;
    }
    return Invalid("$date", "not an RFC 3339 date: " + format::Quote(v.AsString()));
  }
  return Invalid("$date", "want {\"$numberLong\": text}, a number or an RFC 3339 text");
}

errors::Error MakeTimestamp(const Members& m, Value* out) {
  const Document* fields = ExactKeys(m[0].value, {"t", "i"});
  std::optional<std::int64_t> t = fields ? WholeNumber(*fields->Find("t")) : std::nullopt;
  std::optional<std::int64_t> i = fields ? WholeNumber(*fields->Find("i")) : std::nullopt;
  // Held as int64 so that the comparisons are signed and 64 bits wide. The range test has to come
  // before the casts, which would turn -1 into 4294967295.
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (!t || !i || *t < 0 || *t > kMax || *i < 0 || *i > kMax) {
    return Invalid("$timestamp", "want {\"t\": 32-bit unsigned, \"i\": 32-bit unsigned}");
  }
  *out = Timestamp{static_cast<std::uint32_t>(*t), static_cast<std::uint32_t>(*i)};
  return nullptr;
}

// Expects key to be a name that IsWrapperKey accepts and the key of m[0], so m must not be empty.
// Returns null on success. Each branch writes out only after its checks have passed, so on an
// error the old value stays.
errors::Error MakeWrapper(const std::string& key, Members& m, Value* out) {
  const Value& v = m[0].value;
  const std::string* text = v.TryAs<std::string>();
  // Once this has returned null, text is set and the wrapper has no other member, which is what
  // allows the branches below to dereference text.
  auto single_text = [&](std::string_view what) -> errors::Error {
    if (m.size() != 1 || text == nullptr) return Invalid(key, "want " + std::string(what));
    return nullptr;
  };
  if (key == "$oid") {
    if (errors::Error err = single_text("24 hexadecimal digits")) return err;
    std::optional<ObjectId> id = text->size() == 24 ? ObjectId::FromHex(*text) : std::nullopt;
    if (!id) return Invalid(key, "want 24 hexadecimal digits, got " + format::Quote(*text));
    *out = *id;
  } else if (key == "$symbol") {
    if (errors::Error err = single_text("a text")) return err;
    *out = Symbol{*text};
  } else if (key == "$numberInt" || key == "$numberLong") {
    if (errors::Error err = single_text("a decimal integer text")) return err;
    if (key == "$numberInt") {
      std::optional<std::int32_t> n = text::ParseDecimal<std::int32_t>(*text);
      if (!n) return Invalid(key, "not a 32-bit integer: " + format::Quote(*text));
      *out = *n;
    } else {
      std::optional<std::int64_t> n = text::ParseDecimal<std::int64_t>(*text);
      if (!n) return Invalid(key, "not a 64-bit integer: " + format::Quote(*text));
      *out = *n;
    }
  } else if (key == "$numberDouble") {
    if (errors::Error err = single_text("a number text")) return err;
    std::optional<double> d = ParseDouble(*text);
    if (!d) return Invalid(key, "not a number: " + format::Quote(*text));
    *out = *d;
  } else if (key == "$numberDecimal") {
    if (errors::Error err = single_text("a decimal text")) return err;
    std::optional<Decimal128> d = Decimal128::FromString(*text);
    if (!d) return Invalid(key, "not a decimal: " + format::Quote(*text));
    *out = *d;
  } else if (key == "$binary") {
    return MakeBinary(m, out);
  } else if (key == "$uuid") {
    if (errors::Error err = single_text("a UUID text")) return err;
    std::optional<std::vector<std::uint8_t>> bytes = ParseUUID(*text);
    if (!bytes) return Invalid(key, "not a UUID: " + format::Quote(*text));
    *out = Binary{4, std::move(*bytes)};
  } else if (key == "$date") {
    if (m.size() != 1) return Invalid(key, "unexpected members beside $date");
    return MakeDate(m, out);
  } else if (key == "$timestamp") {
    if (m.size() != 1) return Invalid(key, "unexpected members beside $timestamp");
    return MakeTimestamp(m, out);
  } else if (key == "$regularExpression") {
    const Document* fields = m.size() == 1 ? ExactKeys(v, {"pattern", "options"}) : nullptr;
    if (fields == nullptr || !fields->Find("pattern")->IsString() ||
        !fields->Find("options")->IsString()) {
      return Invalid(key, "want {\"pattern\": text, \"options\": text}");
    }
    const std::string& pattern = fields->Find("pattern")->AsString();
    // A copy, unlike pattern, because it is sorted below: xi becomes ix, so the same flags in
    // another order give an equal Regex.
    std::string options = fields->Find("options")->AsString();
    // BSON stores both parts as NUL-terminated strings, so a NUL inside one would end it early.
    if (pattern.find('\0') != std::string::npos || options.find('\0') != std::string::npos) {
      return Invalid(key, "a NUL byte in the pattern or the options");
    }
    std::sort(options.begin(), options.end());  // the canonical order of the flags
    *out = Regex{pattern, std::move(options)};
  } else if (key == "$dbPointer") {
    const Document* fields = m.size() == 1 ? ExactKeys(v, {"$ref", "$id"}) : nullptr;
    // The inner {"$oid": ..} has already become an ObjectId at this point, so its type is tested
    // and not its spelling.
    if (fields == nullptr || !fields->Find("$ref")->IsString() ||
        !fields->Find("$id")->Is<ObjectId>()) {
      return Invalid(key, "want {\"$ref\": text, \"$id\": {\"$oid\": text}}");
    }
    *out = DBPointer{fields->Find("$ref")->AsString(), fields->Find("$id")->As<ObjectId>()};
  } else if (key == "$code") {
    if (text == nullptr) return Invalid(key, "want a text");
    // Like $binary, $code may have a second member, but $scope has to follow it. With $scope
    // first, the object does not start with a wrapper key and is decoded as an ordinary document.
    if (m.size() == 1) {
      *out = Code{*text};
    } else if (m.size() == 2 && m[1].key == "$scope" && m[1].value.IsDocument()) {
      *out = CodeWithScope{*text, m[1].value.AsDocument()};
    } else {
      return Invalid(key, "want a text and at most a $scope object");
    }
  } else if (key == "$minKey" || key == "$maxKey") {
    std::optional<std::int64_t> one = WholeNumber(v);
    if (m.size() != 1 || !one || *one != 1) return Invalid(key, "want 1");
    if (key == "$minKey") {
      *out = MinKey{};
    } else {
      *out = MaxKey{};
    }
  } else {  // $undefined
    if (m.size() != 1 || !v.Is<bool>() || !v.As<bool>()) return Invalid(key, "want true");
    *out = Undefined{};
  }
  return nullptr;
}

}  // namespace

// Names such as $gt, $regex or $scope are not in the list and stay ordinary keys. A name added to
// it also needs a branch in MakeWrapper, whose last branch takes whatever is left as $undefined.
bool IsWrapperKey(std::string_view key) {
  if (key.empty() || key.front() != '$') return false;  // most keys, at once
  static constexpr std::string_view kKeys[] = {
      "$oid",    "$date",   "$numberInt", "$numberLong",        "$numberDouble", "$numberDecimal",
      "$binary", "$uuid",   "$timestamp", "$regularExpression", "$dbPointer",    "$symbol",
      "$code",   "$minKey", "$maxKey",    "$undefined"};
  for (std::string_view k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

// Only the first member decides: {"a":1,"$oid":"zz"} becomes an ordinary document, while an object
// that starts with $oid is held to the rules of that wrapper and refused if another member
// follows.
errors::Error MakeObject(Members members, Value* out) {
  // The test for emptiness guards front(); an empty list goes on to become an empty document.
  if (!members.empty() && IsWrapperKey(members.front().key)) {
    const std::string key = members.front().key;
    return MakeWrapper(key, members, out);
  }
  auto document = std::make_shared<Document>();
  // Members are set in the order written, so the last value of a repeated key stands. The list was
  // passed by value, which allows its keys and values to be moved out.
  for (Member& member : members) document->Set(std::move(member.key), std::move(member.value));
  *out = Value(std::move(document));
  return nullptr;
}

}  // namespace svc::document::detail
