// The dynamic document value of the document store layer: null, scalars, arrays, unordered
// documents and ordered documents. Arrays and unordered documents are held by shared reference:
// copying a Value copies the reference, so a change made in place is seen by every holder. Not
// thread-safe: a value must not be changed while another thread reads it.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace svc::document {

class Value;
class Document;

// A list of values, shared by reference through ArrayRef.
using Array = std::vector<Value>;
using ArrayRef = std::shared_ptr<Array>;
// An unordered document, shared by reference through DocumentRef.
using DocumentRef = std::shared_ptr<Document>;
// A document whose key order is part of its meaning (pipeline stages, sort orders);
// a plain value: copying it copies its entries (nested references stay shared).
using OrderedDocument = std::vector<std::pair<std::string, Value>>;

// The text that RemoveEmptyOrNilArray returns in place of a condition that cannot be sent, such
// as {"$in": []}; a document entry holding it is dropped by the walk one level up.
inline constexpr std::string_view kDropBadValueEmptyArray = "dropBadValueEmptyArray";

struct Null {
  bool operator==(const Null&) const = default;
};
struct MinKey {
  bool operator==(const MinKey&) const = default;
};
struct MaxKey {
  bool operator==(const MaxKey&) const = default;
};
struct Undefined {
  bool operator==(const Undefined&) const = default;
};

// A 12-byte MongoDB object identifier.
struct ObjectId {
  std::array<std::uint8_t, 12> bytes{};

  // 24 lower-case hexadecimal digits.
  [[nodiscard]] std::string Hex() const;
  // Parses 24 hexadecimal digits (either case); nullopt for anything else.
  [[nodiscard]] static std::optional<ObjectId> FromHex(std::string_view hex);
  bool operator==(const ObjectId&) const = default;
};

// A UTC date-time: milliseconds since the Unix epoch.
struct DateTime {
  std::int64_t millis = 0;
  bool operator==(const DateTime&) const = default;
};

// An IEEE 754-2008 128-bit decimal in BSON's layout (two 64-bit halves).
struct Decimal128 {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  // The canonical text form (as libbson writes it, e.g. "1.23E+3", "NaN", "-Infinity").
  [[nodiscard]] std::string ToString() const;
  // Parses a decimal text; nullopt when libbson rejects it.
  [[nodiscard]] static std::optional<Decimal128> FromString(const std::string& text);
  bool operator==(const Decimal128&) const = default;
};

struct Binary {
  std::uint8_t subtype = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const Binary&) const = default;
};

struct Regex {
  std::string pattern;
  std::string options;
  bool operator==(const Regex&) const = default;
};

// A BSON timestamp: seconds (t) and an increment (i).
struct Timestamp {
  std::uint32_t t = 0;
  std::uint32_t i = 0;
  bool operator==(const Timestamp&) const = default;
};

struct Code {
  std::string code;
  bool operator==(const Code&) const = default;
};

struct Symbol {
  std::string symbol;
  bool operator==(const Symbol&) const = default;
};

struct DBPointer {
  std::string collection;
  ObjectId id;
  bool operator==(const DBPointer&) const = default;
};

// JavaScript code with a scope document (never null: an absent scope is an empty document).
struct CodeWithScope {
  std::string code;
  DocumentRef scope;
};

class Value {
 public:
  // The alternatives in a fixed order; the index of each is its kind.
  using Variant =
      std::variant<Null, bool, std::int32_t, std::int64_t, double, std::string, ObjectId, DateTime,
                   Decimal128, Binary, Regex, Timestamp, MinKey, MaxKey, Undefined, Code,
                   CodeWithScope, Symbol, DBPointer, ArrayRef, DocumentRef, OrderedDocument>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(Null) {}
  template <class T>
  requires std::same_as<T, bool> Value(T b) : v_(b) {}
  // Signed types of at most 32 bits (and unsigned below 32 bits) become int32, other integers
  // int64 (an unsigned 64-bit value above the int64 range wraps).
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n) {
    if constexpr ((std::is_signed_v<T> && sizeof(T) <= 4) ||
                  (!std::is_signed_v<T> && sizeof(T) < 4)) {
      v_ = static_cast<std::int32_t>(n);
    } else {
      v_ = static_cast<std::int64_t>(n);
    }
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(ObjectId x) : v_(x) {}
  Value(DateTime x) : v_(x) {}
  Value(Decimal128 x) : v_(x) {}
  Value(Binary x) : v_(std::move(x)) {}
  Value(Regex x) : v_(std::move(x)) {}
  Value(Timestamp x) : v_(x) {}
  Value(MinKey x) : v_(x) {}
  Value(MaxKey x) : v_(x) {}
  Value(Undefined x) : v_(x) {}
  Value(Code x) : v_(std::move(x)) {}
  Value(CodeWithScope x) : v_(std::move(x)) {}
  Value(Symbol x) : v_(std::move(x)) {}
  Value(DBPointer x) : v_(std::move(x)) {}
  // A null reference is stored as Null.
  Value(ArrayRef a);
  Value(DocumentRef d);
  Value(OrderedDocument d) : v_(std::move(d)) {}

  [[nodiscard]] const Variant& variant() const { return v_; }
  [[nodiscard]] Variant& variant() { return v_; }

  template <class T>
  [[nodiscard]] bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  // The alternative T; the caller checks Is<T>() first (std::bad_variant_access otherwise).
  template <class T>
  [[nodiscard]] const T& As() const {
    return std::get<T>(v_);
  }
  template <class T>
  [[nodiscard]] T& As() {
    return std::get<T>(v_);
  }
  // The alternative T, or null when the value holds another kind.
  template <class T>
  [[nodiscard]] const T* TryAs() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  [[nodiscard]] T* TryAs() {
    return std::get_if<T>(&v_);
  }

  [[nodiscard]] bool IsNull() const { return Is<Null>(); }
  [[nodiscard]] bool IsString() const { return Is<std::string>(); }
  [[nodiscard]] bool IsArray() const { return Is<ArrayRef>(); }
  [[nodiscard]] bool IsDocument() const { return Is<DocumentRef>(); }
  [[nodiscard]] bool IsOrderedDocument() const { return Is<OrderedDocument>(); }
  [[nodiscard]] const std::string& AsString() const { return As<std::string>(); }
  [[nodiscard]] const ArrayRef& AsArray() const { return As<ArrayRef>(); }
  [[nodiscard]] const DocumentRef& AsDocument() const { return As<DocumentRef>(); }
  [[nodiscard]] const OrderedDocument& AsOrderedDocument() const { return As<OrderedDocument>(); }
  [[nodiscard]] OrderedDocument& AsOrderedDocument() { return As<OrderedDocument>(); }

  // True for the string equal to kDropBadValueEmptyArray.
  [[nodiscard]] bool IsDropMarker() const;

 private:
  Variant v_;
};

// An unordered document: text keys without a defined order. Entries are stored in insertion order
// so that visits and encodings are deterministic; Set on an existing key keeps its place.
class Document {
 public:
  struct Entry {
    std::string key;
    Value value;
  };
  using const_iterator = std::vector<Entry>::const_iterator;

  Document() = default;
  Document(std::initializer_list<std::pair<std::string, Value>> entries);

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // The value stored under key, or null when there is none. The pointer is valid until the
  // next Set of a new key or Erase.
  [[nodiscard]] const Value* Find(std::string_view key) const;
  [[nodiscard]] Value* Find(std::string_view key);
  // Stores value under key: replaces the value of an existing entry in its place, else appends.
  void Set(std::string key, Value value);
  // Removes the entry of key; false when there was none.
  bool Erase(std::string_view key);
  // Moves the entry of from to the key to, in from's place, replacing (and removing) any entry of
  // to; false (and no change) when there is no entry from.
  bool Rename(std::string_view from, std::string to);
  void Clear();
  // The keys in visiting order (a snapshot, for walks that change the document).
  [[nodiscard]] std::vector<std::string> Keys() const;

  [[nodiscard]] const_iterator begin() const { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const { return entries_.end(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // A document of fewer entries is searched in order; from this many on, through index_.
  static constexpr std::size_t kIndexedFrom = 16;
  // The position of key's entry, or entries_.size() when there is none.
  [[nodiscard]] std::size_t Position(std::string_view key) const;

  std::vector<Entry> entries_;
  // Empty, or the position of every entry by key.
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

// Convenience constructors.
[[nodiscard]] DocumentRef MakeDocument(
    std::initializer_list<std::pair<std::string, Value>> entries = {});
[[nodiscard]] ArrayRef MakeArray(std::initializer_list<Value> elements = {});
[[nodiscard]] ArrayRef MakeArray(Array elements);
[[nodiscard]] OrderedDocument MakeOrdered(
    std::initializer_list<std::pair<std::string, Value>> entries = {});

// Deep equality: same kind and same content. Unordered documents compare as maps (order
// ignored), ordered documents and arrays element by element; NaN equals NaN. References are
// followed (two distinct documents with equal content are equal). Meant for tests.
bool operator==(const Value& a, const Value& b);
bool operator==(const Document& a, const Document& b);
bool operator==(const CodeWithScope& a, const CodeWithScope& b);

// A compact one-line text of the value for test failures and debug logs: unordered documents as
// {"k": v}, ordered documents as D{"k": v}, arrays as [..], other kinds as Kind(..).
[[nodiscard]] std::string DebugString(const Value& value);
void PrintTo(const Value& value, std::ostream* os);
void PrintTo(const DocumentRef& document, std::ostream* os);
void PrintTo(const ArrayRef& array, std::ostream* os);
void PrintTo(const OrderedDocument& document, std::ostream* os);

}  // namespace svc::document
