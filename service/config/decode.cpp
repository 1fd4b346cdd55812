/*
 * Turns the values of a parsed tree into typed fields and lets environment variables replace
 * values in that tree. A Record finds a key and builds its dotted path, then Apply passes value,
 * path, target field and the shared error list to the decoder for the field's type. A decoder that
 * fails appends a text and returns, so decoding goes on and DecodeError can report everything at
 * once. ApplyEnv rewrites the tree itself, so it has to run before the records are decoded; its
 * replacements are text and take the text branch of each decoder.
 */
#include "service/config/decode.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "service/base/text/ascii.h"
#include "service/config/convert.h"

namespace svc::config {
namespace {

using Errors = FieldErrors;

std::string Named(const std::string& path) { return "'" + path + "'"; }

std::string Unconvertible(const std::string& path, std::string_view type, const Value& v) {
  return Named(path) + " expected type '" + std::string(type) + "', got unconvertible type '" +
         std::string(KindName(v)) + "'";
}

// A scalar as text: text as is, numbers in decimal, flags as "1" / "0". False for lists/tables.
bool ScalarText(const Value& v, std::string& out) {
  if (const auto* s = std::get_if<std::string>(&v.data)) {
    out = *s;
  } else if (const auto* b = std::get_if<bool>(&v.data)) {
    out = *b ? "1" : "0";
  } else if (const auto* i = std::get_if<std::int64_t>(&v.data)) {
    out = std::to_string(*i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
    out = std::to_string(*u);
  } else if (const auto* d = std::get_if<double>(&v.data)) {
    // std::to_string would print 1.5 as "1.500000"; FormatFloat gives the shortest form.
    out = FormatFloat(*d);
  } else {
    return false;
  }
  return true;
}

void DecodeText(const Value& v, const std::string& path, std::string& out, Errors& errors) {
  if (v.IsNull()) return;
  // On failure ScalarText has not written to out, so the field keeps its earlier value.
  if (!ScalarText(v, out)) errors.push_back(Unconvertible(path, "string", v));
}

void DecodeFlag(const Value& v, const std::string& path, bool& out, Errors& errors) {
  if (v.IsNull()) return;
  if (const auto* b = std::get_if<bool>(&v.data)) {
    out = *b;
  } else if (const auto* i = std::get_if<std::int64_t>(&v.data)) {
    out = *i != 0;
  } else if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
    out = *u != 0;
  } else if (const auto* d = std::get_if<double>(&v.data)) {
    // NaN compares unequal to 0 and so counts as on.
    out = *d != 0;
  } else if (const auto* s = std::get_if<std::string>(&v.data)) {
    // ParseBool rejects empty text, so off has to be chosen before the call.
    if (s->empty()) {
      out = false;
      return;
    }
    // Text is stricter than numbers: the number 2 is on, but the text "2" is an error.
    const errors::Result<bool> parsed = ParseBool(*s);
    if (!parsed) {
      errors.push_back("cannot parse " + Named(path) + " as bool: " + parsed.error()->Error());
      return;
    }
    out = *parsed;
  } else {
    errors.push_back(Unconvertible(path, "bool", v));
  }
}

// These names appear in error texts. An integer type added to the Field overloads needs its own
// line here, as no other branch returns a name for it.
template <class T>
constexpr std::string_view IntegerTypeName() {
  if constexpr (std::is_same_v<T, int>) return "int";
  if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
}

// For example 70000 in a 16-bit field: "cannot parse 'http.port', 70000 overflows uint16".
template <class T>
std::string Overflow(const std::string& path, std::string_view shown) {
  return "cannot parse " + Named(path) + ", " + std::string(shown) + " overflows " +
         std::string(IntegerTypeName<T>());
}

// Stores a whole number into T when it fits; `shown` is how the number appears in the error.
template <class T>
void StoreWhole(bool negative, std::uint64_t magnitude, std::string_view shown,
                const std::string& path, T& out, Errors& errors) {
  using Limits = std::numeric_limits<T>;
  // Sign and magnitude arrive separately so that the whole int64 and uint64 ranges fit through one
  // signature. With an unsigned T the inner branch drops out, and a negative number falls through
  // to the overflow error.
  if (negative) {
    if constexpr (std::is_signed_v<T>) {
      if (magnitude <= static_cast<std::uint64_t>(Limits::max()) + 1) {
        // Subtracting 1 before negating keeps the lowest value in range. For INT64_MIN the
        // magnitude is 2^63, which int64 cannot hold; 2^63 - 1 can be held and negated, and the
        // last - 1 reaches the minimum.
        out = static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
        return;
      }
    }
  } else if (magnitude <= static_cast<std::uint64_t>(Limits::max())) {
    out = static_cast<T>(magnitude);
    return;
  }
  errors.push_back(Overflow<T>(path, shown));
}

template <class T>
void DecodeInteger(const Value& v, const std::string& path, T& out, Errors& errors) {
  if (v.IsNull()) return;
  if (const auto* b = std::get_if<bool>(&v.data)) {
    out = *b ? 1 : 0;
  } else if (const auto* i = std::get_if<std::int64_t>(&v.data)) {
    const bool negative = *i < 0;
    // The subtraction is done unsigned because negating INT64_MIN as a signed number would
    // overflow.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(*i) : static_cast<std::uint64_t>(*i);
    StoreWhole(negative, magnitude, std::to_string(*i), path, out, errors);
  } else if (const auto* u = std::get_if<std::uint64_t>(&v.data)) {
    StoreWhole(false, *u, std::to_string(*u), path, out, errors);
  } else if (const auto* d = std::get_if<double>(&v.data)) {
    const double whole = std::trunc(*d);
    // 2^64 is exact as a double; anything at or beyond it (or NaN) cannot fit any field.
    if (!(std::fabs(whole) < 18446744073709551616.0)) {
      errors.push_back(Overflow<T>(path, FormatFloat(*d)));
      return;
    }
    // The magnitude is below 2^64 here, so the cast is defined. -0.5 truncates to -0.0, which is
    // not below 0, and is stored as 0 even in an unsigned field. An error shows the number before
    // truncation.
    StoreWhole(whole < 0, static_cast<std::uint64_t>(std::fabs(whole)), FormatFloat(*d), path, out,
               errors);
  } else if (const auto* s = std::get_if<std::string>(&v.data)) {
    const std::string text = s->empty() ? "0" : *s;
    // digits leaves out the sign bit, so int gives 31 + 1 = 32 and uint16 gives 16. The parser
    // thus checks the range of T itself, and the casts below lose nothing. Text out of range is
    // reported in the parser's words, not through Overflow.
    constexpr int bits = std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 1 : 0);
    if constexpr (std::is_signed_v<T>) {
      const errors::Result<std::int64_t> parsed = ParseInt(text, bits);
      if (!parsed) {
        errors.push_back("cannot parse " + Named(path) + " as int: " + parsed.error()->Error());
        return;
      }
      out = static_cast<T>(*parsed);
    } else {
      const errors::Result<std::uint64_t> parsed = ParseUint(text, bits);
      if (!parsed) {
        errors.push_back("cannot parse " + Named(path) + " as uint: " + parsed.error()->Error());
        return;
      }
      out = static_cast<T>(*parsed);
    }
  } else {
    errors.push_back(Unconvertible(path, IntegerTypeName<T>(), v));
  }
}

void DecodeDuration(const Value& v, const std::string& path, std::chrono::nanoseconds& out,
                    Errors& errors) {
  // Text must be caught before DecodeInteger, which would read it as an integer literal and reject
  // "30s". Empty text is an error here, while integer fields take it as 0.
  if (const auto* s = std::get_if<std::string>(&v.data)) {
    const errors::Result<std::int64_t> parsed = ParseDuration(*s);
    if (!parsed) {
      errors.push_back("error decoding " + Named(path) + ": " + parsed.error()->Error());
      return;
    }
    out = std::chrono::nanoseconds(*parsed);
    return;
  }
  // Starting from the current value means that a null or a failed conversion writes the same
  // duration back.
  std::int64_t count = out.count();
  DecodeInteger(v, path, count, errors);
  out = std::chrono::nanoseconds(count);
}

void DecodeTextList(const Value& v, const std::string& path, TextList& out, Errors& errors) {
  if (v.IsNull()) return;
  std::vector<std::string> items;
  if (const auto* list = std::get_if<List>(&v.data)) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      std::string item;
      // Errors name the element, as in hosts[1]. A null or failed element still adds an empty
      // string, so later elements keep their positions.
      DecodeText((*list)[i], path + "[" + std::to_string(i) + "]", item, errors);
      items.push_back(std::move(item));
    }
  } else if (const auto* s = std::get_if<std::string>(&v.data)) {
    // The condition only keeps empty text out; the loop ends at the break once no comma is left.
    // "a,,b" gives "a", "", "b", and "a," gives "a", "". Spaces around commas are kept.
    for (std::size_t start = 0; !s->empty();) {
      const std::size_t comma = s->find(',', start);
      // Without a further comma the count is huge, and substr cuts it to the rest of the text.
      items.push_back(s->substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else {
    std::string item;
    if (!ScalarText(v, item)) {
      errors.push_back(Unconvertible(path, "[]string", v));
      return;
    }
    items.push_back(std::move(item));
  }
  // An empty list or empty text gets here too and sets the field to an empty list, unlike null,
  // which returned at the top.
  out = std::move(items);
}

void ApplyEnvAt(Table& table, const std::string& prefix, const EnvLookup& env) {
  for (auto& [key, value] : table) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    // Only tables are descended into. A list is replaced as a whole by the variable's text, which
    // DecodeTextList later splits at commas.
    if (Table* nested = value.AsTable()) {
      ApplyEnvAt(*nested, path, env);
      continue;
    }
    const std::optional<std::string> override_value = env(text::ToUpperAscii(path));
    // An empty variable counts as unset, so the environment cannot blank a value. Assigning to an
    // existing entry leaves the table's keys alone, so the iteration stays valid.
    if (override_value.has_value() && !override_value->empty()) value = Value{*override_value};
  }
}

}  // namespace

std::optional<std::string> SystemEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer from
  // getenv.
  return std::string(value);
}

void ApplyEnv(Table& tree, const EnvLookup& env) { ApplyEnvAt(tree, "", env); }

errors::Error DecodeError(FieldErrors errors) {
  if (errors.empty()) return nullptr;
  // Sorting makes the message independent of the order in which fields were decoded.
  std::sort(errors.begin(), errors.end());
  std::string text = std::to_string(errors.size()) + " error(s) decoding:\n";
  for (const std::string& e : errors) text += "\n* " + e;
  return errors::Plain(std::move(text));
}

// For an absent, null or non-table value table_ stays null. Find then returns nullptr for every
// key, so the fields keep their values and a wrong kind is reported once, not per field. The
// record refers to the tree and the error list without owning them; both must outlive it.
Record::Record(const Value* v, std::string path, FieldErrors& errors)
    : path_(std::move(path)), errors_(errors) {
  if (v == nullptr || v->IsNull()) return;
  table_ = v->AsTable();
  if (table_ == nullptr) {
    errors_.push_back(Named(path_) + " expected a map, got '" + std::string(KindName(*v)) + "'");
  }
}

const Value* Record::Find(std::string_view key, std::string& path) const {
  if (table_ == nullptr) return nullptr;
  const auto it = table_->find(std::string(key));
  if (it == table_->end()) return nullptr;
  // path is written only on a hit. At the top level path_ is empty and the key stands alone,
  // without a leading dot.
  path = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  return &it->second;
}

namespace {

// An absent key never reaches the decoder, so whatever the field held before decoding acts as its
// default.
template <class T, class Fn>
void Apply(const Record& r, FieldErrors& errors, std::string_view key, T& out, Fn decode) {
  std::string path;
  if (const Value* v = r.Find(key, path)) decode(*v, path, out, errors);
}

}  // namespace

// The overloads pick the decoder by the field's type, which is how the generic Decode in the
// header reaches the right conversion. A new kind of field needs an overload here.
void Record::Field(std::string_view key, std::string& out) {
  Apply(*this, errors_, key, out, DecodeText);
}
void Record::Field(std::string_view key, bool& out) { Apply(*this, errors_, key, out, DecodeFlag); }
void Record::Field(std::string_view key, TextList& out) {
  Apply(*this, errors_, key, out, DecodeTextList);
}
// Kept apart from the int64 overload so that durations accept text with units.
void Record::Field(std::string_view key, std::chrono::nanoseconds& out) {
  Apply(*this, errors_, key, out, DecodeDuration);
}
void Record::Field(std::string_view key, int& out) {
  Apply(*this, errors_, key, out, DecodeInteger<int>);
}
void Record::Field(std::string_view key, std::int64_t& out) {
  Apply(*this, errors_, key, out, DecodeInteger<std::int64_t>);
}
void Record::Field(std::string_view key, std::uint16_t& out) {
  Apply(*this, errors_, key, out, DecodeInteger<std::uint16_t>);
}
void Record::Field(std::string_view key, std::uint32_t& out) {
  Apply(*this, errors_, key, out, DecodeInteger<std::uint32_t>);
}
void Record::Field(std::string_view key, std::uint64_t& out) {
  Apply(*this, errors_, key, out, DecodeInteger<std::uint64_t>);
}

}  // namespace svc::config
