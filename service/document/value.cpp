/*
 * Renders values as text, compares them deeply, and keeps keyed documents in insertion order. A
 * document's entries live in a vector; when it reaches 16 entries, a hash index from key to
 * position joins it. From then on each edit has to change both in step, because lookups rely on
 * the index whenever it is not empty. Printing and equality visit the variant and recurse into
 * nested values, and printing carries a depth that ends cycles. Decimal text conversion is left to
 * libbson.
 */
#include "service/document/value.h"

#include <bson/bson.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "service/base/text/ascii.h"

namespace svc::document {

namespace {

// Past this depth DebugString prints "..." (values may be deep or even cyclic through references).
constexpr int kMaxPrintDepth = 100;

// Bytes are read as unsigned char so that UTF-8 bytes from 0x80 up are copied through; as signed
// chars they would be negative and take the control-character branch. A tab (byte 9) has no case
// of its own and becomes a backslash, u and 0009.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void Print(std::string& out, const Value& value, int depth);

// Takes plain iterators because two containers share it: Document entries and the pairs of an
// OrderedDocument both unpack into key and value. The caller passes its own depth, and the
// children are printed one level deeper.
void PrintEntries(std::string& out, auto begin, auto end, int depth) {
  out += '{';
  bool first = true;
  for (auto it = begin; it != end; ++it) {
    if (!first) out += ", ";
    first = false;
    const auto& [key, value] = *it;
    AppendQuoted(out, key);
    out += ": ";
    Print(out, value, depth + 1);
  }
  out += '}';
}

void Print(std::string& out, const Value& value, int depth) {
  // Depths 0 to 100 are printed in full, so a document that holds itself opens 101 braces before
  // the dots end the recursion.
  if (depth > kMaxPrintDepth) {
    out += "...";
    return;
  }
  // The chain of branches has no final else: a kind added to Value::Variant without a branch here
  // would compile and print as nothing.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += "Int64(" + std::to_string(x) + ")";
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[40];
          // 17 significant digits are enough to tell any two different doubles apart. A whole
          // number shows no point, so 1.0 prints as Double(1), still distinct from the int32 1.
          std::snprintf(buf, sizeof(buf), "%.17g", x);
          out += "Double(";
          out += buf;
          out += ')';
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendQuoted(out, x);
        } else if constexpr (std::is_same_v<T, ObjectId>) {
          out += "ObjectId(" + x.Hex() + ")";
        } else if constexpr (std::is_same_v<T, DateTime>) {
          out += "DateTime(" + std::to_string(x.millis) + ")";
        } else if constexpr (std::is_same_v<T, Decimal128>) {
          out += "Decimal128(" + x.ToString() + ")";
        } else if constexpr (std::is_same_v<T, Binary>) {
          out += "Binary(" + std::to_string(x.subtype) + ", ";
          for (std::uint8_t b : x.data) {
            out += text::kLowerHexDigits[b >> 4];
            out += text::kLowerHexDigits[b & 15];
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, Regex>) {
          out += "Regex(";
          AppendQuoted(out, x.pattern);
          out += ", ";
          AppendQuoted(out, x.options);
          out += ')';
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          out += "Timestamp(" + std::to_string(x.t) + ", " + std::to_string(x.i) + ")";
        } else if constexpr (std::is_same_v<T, MinKey>) {
          out += "MinKey";
        } else if constexpr (std::is_same_v<T, MaxKey>) {
          out += "MaxKey";
        } else if constexpr (std::is_same_v<T, Undefined>) {
          out += "Undefined";
        } else if constexpr (std::is_same_v<T, Code>) {
          out += "Code(";
          AppendQuoted(out, x.code);
          out += ')';
        } else if constexpr (std::is_same_v<T, CodeWithScope>) {
          out += "CodeWithScope(";
          AppendQuoted(out, x.code);
          out += ", ";
          // Wrapping the scope in a Value turns a null reference into Null, which prints as null
          // instead of being dereferenced. The extra depth also bounds cycles that run through a
          // scope.
          Print(out, Value(x.scope), depth + 1);
          out += ')';
        } else if constexpr (std::is_same_v<T, Symbol>) {
          out += "Symbol(";
          AppendQuoted(out, x.symbol);
          out += ')';
        } else if constexpr (std::is_same_v<T, DBPointer>) {
          out += "DBPointer(";
          AppendQuoted(out, x.collection);
          out += ", " + x.id.Hex() + ")";
        } else if constexpr (std::is_same_v<T, ArrayRef>) {
          out += '[';
          bool first = true;
          // Dereferencing without a check relies on the Value constructors, which store Null in
          // place of a null reference; the document branch below relies on the same rule.
          for (const Value& element : *x) {
            if (!first) out += ", ";
            first = false;
            Print(out, element, depth + 1);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, DocumentRef>) {
          PrintEntries(out, x->begin(), x->end(), depth);
        } else if constexpr (std::is_same_v<T, OrderedDocument>) {
          out += 'D';
          PrintEntries(out, x.begin(), x.end(), depth);
        }
      },
      value.variant());
}

}  // namespace

std::string ObjectId::Hex() const {
  std::string out;
  out.reserve(24);
  for (std::uint8_t b : bytes) {
    out += text::kLowerHexDigits[b >> 4];
    out += text::kLowerHexDigits[b & 15];
  }
  return out;
}

// Each pair of digits makes one byte, high digit first: "56" gives 5 << 4 | 6 = 0x56. A negative
// result from HexValue marks a character that is not a digit and rejects the whole text.
std::optional<ObjectId> ObjectId::FromHex(std::string_view hex) {
  if (hex.size() != 24) return std::nullopt;
  ObjectId id;
  for (std::size_t i = 0; i < 12; ++i) {
    int hi = text::HexValue(hex[2 * i]);
    int lo = text::HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::string Decimal128::ToString() const {
  bson_decimal128_t dec;
  dec.high = high;
  dec.low = low;
  char buf[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&dec, buf);
  return buf;
}

std::optional<Decimal128> Decimal128::FromString(const std::string& text) {
  bson_decimal128_t dec;
  if (!bson_decimal128_from_string_w_len(text.data(), static_cast<int>(text.size()), &dec)) {
    return std::nullopt;
  }
  return Decimal128{dec.high, dec.low};
}

// A null reference leaves v_ at its default, the first alternative, which is Null. Printing and
// comparing can then follow the references they find.
Value::Value(ArrayRef a) {
  if (a) v_ = std::move(a);
}

Value::Value(DocumentRef d) {
  if (d) v_ = std::move(d);
}

// Any string with exactly this text counts as the marker, wherever it came from; other kinds give
// false.
bool Value::IsDropMarker() const {
  const auto* s = TryAs<std::string>();
  return s != nullptr && *s == kDropBadValueEmptyArray;
}

// Going through Set makes a repeated key collapse: {"a", 1}, {"b", 2}, {"a", 3} gives a: 3, b: 2,
// with a still first.
Document::Document(std::initializer_list<std::pair<std::string, Value>> entries) {
  for (const auto& [key, value] : entries) Set(key, value);
}

// The index answers alone once it exists, so a key missing from it counts as absent even if the
// vector holds it. It stays in use when erasures take the document back below 16 entries.
std::size_t Document::Position(std::string_view key) const {
  if (!index_.empty()) {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.size() : it->second;
  }
  std::size_t position = 0;
  while (position < entries_.size() && entries_[position].key != key) ++position;
  return position;
}

const Value* Document::Find(std::string_view key) const {
  const std::size_t position = Position(key);
  return position == entries_.size() ? nullptr : &entries_[position].value;
}

// Writing through the returned pointer needs no index update, since the index maps keys to
// positions and knows nothing of values.
Value* Document::Find(std::string_view key) {
  const std::size_t position = Position(key);
  return position == entries_.size() ? nullptr : &entries_[position].value;
}

void Document::Set(std::string key, Value value) {
  if (Value* existing = Find(key)) {
    *existing = std::move(value);
    return;
  }
  // This has to come before the push_back: the current size is the position the new entry will
  // get, and key is moved away on the next line.
  if (!index_.empty()) index_.emplace(key, entries_.size());
  entries_.push_back(Entry{std::move(key), std::move(value)});
  // The 16th entry triggers a single pass that indexes all entries. Testing for equality is
  // enough, because entries arrive one at a time and an existing index only becomes empty together
  // with the vector.
  if (index_.empty() && entries_.size() == kIndexedFrom) {
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
  }
}

bool Document::Erase(std::string_view key) {
  const std::size_t position = Position(key);
  if (position == entries_.size()) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  if (!index_.empty()) {
    index_.erase(index_.find(key));
    // Entries behind the removed one have moved forward by one, so their stored positions must
    // follow: erasing position 2 of 16 turns 3..15 into 2..14. This makes erasing linear in the
    // document's size even with an index.
    for (auto& [k, i] : index_) {
      if (i > position) --i;
    }
  }
  return true;
}

bool Document::Rename(std::string_view from, std::string to) {
  if (!Contains(from)) return false;
  // Without this early return, the Erase below would remove the very entry being renamed.
  if (from == to) return true;
  Erase(to);
  // Looked up after the Erase because removing an earlier entry shifts this one: renaming c to a
  // in {a, b, c} first leaves {b, c}, with c at 1 and no longer at 2.
  const std::size_t position = Position(from);
  if (!index_.empty()) {
    index_.erase(index_.find(from));
    index_.emplace(to, position);
  }
  entries_[position].key = std::move(to);
  return true;
}

// Both containers must be emptied together; a leftover index would send lookups to positions that
// no longer exist.
void Document::Clear() {
  entries_.clear();
  index_.clear();
}

std::vector<std::string> Document::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const Entry& e : entries_) keys.push_back(e.key);
  return keys;
}

DocumentRef MakeDocument(std::initializer_list<std::pair<std::string, Value>> entries) {
  return std::make_shared<Document>(entries);
}

ArrayRef MakeArray(std::initializer_list<Value> elements) {
  return std::make_shared<Array>(elements);
}

ArrayRef MakeArray(Array elements) { return std::make_shared<Array>(std::move(elements)); }

// Unlike MakeDocument, this keeps repeated keys as separate entries, since the list is copied into
// a plain vector.
OrderedDocument MakeOrdered(std::initializer_list<std::pair<std::string, Value>> entries) {
  return OrderedDocument(entries);
}

// Keys are unique within a document, so equal sizes plus every key of a found in b with an equal
// value already prove that b has no extra key.
bool operator==(const Document& a, const Document& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.Find(key);
    if (other == nullptr || !(*other == value)) return false;
  }
  return true;
}

bool operator==(const CodeWithScope& a, const CodeWithScope& b) {
  if (a.code != b.code) return false;
  // Covers two null scopes as well as a shared one, so past the next test both pointers can be
  // followed.
  if (a.scope == b.scope) return true;
  if (!a.scope || !b.scope) {
    // A null scope means an empty one.
    const DocumentRef& present = a.scope ? a.scope : b.scope;
    return present->empty();
  }
  return *a.scope == *b.scope;
}

bool operator==(const Value& a, const Value& b) {
  // Kinds must match before contents are compared, so int32 1 differs from int64 1 and from 1.0.
  // It also guarantees that the std::get below finds T in b.
  if (a.variant().index() != b.variant().index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.variant());
        if constexpr (std::is_same_v<T, double>) {
          return x == y || (std::isnan(x) && std::isnan(y));
        } else if constexpr (std::is_same_v<T, ArrayRef>) {
          // Testing the pointers first makes shared references equal without walking them, which
          // also ends the comparison when both sides hold the same cyclic object.
          return x == y || *x == *y;
        } else if constexpr (std::is_same_v<T, DocumentRef>) {
          return x == y || *x == *y;
        } else {
          // For an OrderedDocument this is the vector's own comparison, pair by pair in order,
          // which comes back to this operator for the nested values.
          return x == y;
        }
      },
      a.variant());
}

std::string DebugString(const Value& value) {
  std::string out;
  Print(out, value, 0);
  return out;
}

// GoogleTest finds these overloads by argument-dependent lookup and uses them in failure messages.
// The reference overloads convert to Value first, so a null reference prints as null.
void PrintTo(const Value& value, std::ostream* os) { *os << DebugString(value); }
void PrintTo(const DocumentRef& document, std::ostream* os) { *os << DebugString(document); }
void PrintTo(const ArrayRef& array, std::ostream* os) { *os << DebugString(array); }
void PrintTo(const OrderedDocument& document, std::ostream* os) { *os << DebugString(document); }

}  // namespace svc::document
