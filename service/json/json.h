// The service's JSON functions: Marshal / MarshalIndent of any value through the one Writer,
// Unmarshal into a document through the project's one JSON parser, and streaming Encoder and
// Decoder. All are stateless (safe from any thread); failures come back as error values.
//
// Built-in encodings: bool, integers, floating point, strings (std::string, std::string_view,
// const char*, char arrays), std::nullptr_t (null), std::optional and smart pointers (null when
// empty), std::chrono durations (integer nanoseconds), maps with text or integer keys (members in
// ascending byte order of the key, also for unordered maps), ranges such as std::vector (an empty
// one is [], wrap it in std::optional for a null list), nlohmann::json / ordered_json, and
// svc::errors::Error (its text, null when null). Any other type T is written by an ADL function
//   void WriteJSON(svc::json::Writer& w, const T& value);
// declared beside T, which writes members in declared order with svc::json::Encode.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/base/errors/result.h"
#include "service/json/writer.h"

namespace svc::json {

// The text of an encoding, or why the value could not be encoded.
using Encoded = errors::Result<std::string>;

// Writes a document: objects of nlohmann::json in key order, of ordered_json in stored order.
void EncodeDocument(Writer& w, const nlohmann::json& document);
void EncodeDocument(Writer& w, const nlohmann::ordered_json& document);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPointer : std::false_type {};
template <class T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept JsonDocument =
    std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

template <class T>
concept Text = std::is_convertible_v<const T&, std::string_view> && !JsonDocument<T>;

template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::ranges::range<T>;

template <class T>
constexpr bool kUnsupported = false;

template <class K>
std::string KeyText(const K& key) {
  if constexpr (Text<K>) {
    return std::string(std::string_view(key));
  } else if constexpr (std::is_integral_v<K> && !std::is_same_v<K, bool>) {
    return std::to_string(key);
  } else {
    static_assert(Text<K>, "JSON object keys must be text or integers");
  }
}

}  // namespace detail

// Writes one value of any supported type (see the list at the top of this header).
template <class T>
void Encode(Writer& w, const T& value) {
  if constexpr (requires(Writer & writer) { WriteJSON(writer, value); }) {
    WriteJSON(w, value);  // the type's own encoding wins over the built-in ones
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    w.Null();
  } else if constexpr (detail::JsonDocument<T>) {
    EncodeDocument(w, value);
  } else if constexpr (detail::Text<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (value == nullptr) return w.Null();
    }
    w.String(std::string_view(value));
  } else if constexpr (std::is_convertible_v<const T&, errors::Error>) {
    const errors::Error& error = value;
    if (error == nullptr) return w.Null();
    w.String(error->Error());
  } else if constexpr (detail::IsOptional<T>::value || detail::IsSmartPointer<T>::value) {
    if (!value) return w.Null();
    Encode(w, *value);
  } else if constexpr (detail::IsDuration<T>::value) {
    w.Int(static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(value).count()));
  } else if constexpr (detail::MapLike<T>) {
    std::vector<std::pair<std::string, const typename T::mapped_type*>> members;
    members.reserve(std::size(value));
    for (const auto& [key, mapped] : value) members.emplace_back(detail::KeyText(key), &mapped);
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& [key, mapped] : members) {
      w.Key(key);
      Encode(w, *mapped);
    }
    w.EndObject();
  } else if constexpr (std::ranges::range<T>) {
    w.BeginArray();
    for (const auto& item : value) Encode(w, item);
    w.EndArray();
  } else {
    static_assert(detail::kUnsupported<T>,
                  "no JSON encoding for this type: declare WriteJSON(svc::json::Writer&, const T&) "
                  "beside it");
  }
}

// Compact encoding of v.
template <class T>
[[nodiscard]] Encoded Marshal(const T& v) {
  std::string bytes;
  Writer w(bytes);
  Encode(w, v);
  if (w.error() != nullptr) return w.error();
  return bytes;
}

// Checks MarshalIndent's layout arguments: the prefix must be empty ("prefix is not supported")
// and the indent may hold only blanks ("indent can only be space"). Null when usable.
[[nodiscard]] errors::Error CheckIndent(std::string_view prefix, std::string_view indent);

// Indented encoding of v: one blank-only indent per nesting level, "key": value, empty objects
// and lists as {} and []. An empty indent gives the compact text.
template <class T>
[[nodiscard]] Encoded MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  if (errors::Error error = CheckIndent(prefix, indent)) return error;
  std::string bytes;
  Writer w(bytes, std::string(prefix), std::string(indent));
  Encode(w, v);
  if (w.error() != nullptr) return w.error();
  return bytes;
}

// Parses exactly one JSON value (surrounding white space allowed) into out. On failure out is
// left unchanged and the error names the position and the problem.
[[nodiscard]] errors::Error Unmarshal(std::string_view bytes, nlohmann::json& out);

// Writes each value as compact JSON followed by "\n" to a stream the caller owns and keeps alive.
class Encoder {
 public:
  explicit Encoder(std::ostream& out) : out_(&out) {}
  // Indented layout for later values, with the rules of MarshalIndent.
  void SetIndent(std::string prefix, std::string indent) {
    prefix_ = std::move(prefix);
    indent_ = std::move(indent);
  }
  // Nothing is written when v cannot be encoded; a refused write is an error too.
  template <class T>
  [[nodiscard]] errors::Error Encode(const T& v) {
    Encoded encoded =
        prefix_.empty() && indent_.empty() ? Marshal(v) : MarshalIndent(v, prefix_, indent_);
    if (!encoded) return encoded.error();
    encoded.value().push_back('\n');
    return Write(encoded.value());
  }

 private:
  [[nodiscard]] errors::Error Write(const std::string& bytes);
  std::ostream* out_;
  std::string prefix_;
  std::string indent_;
};
[[nodiscard]] Encoder NewEncoder(std::ostream& out);

// Reads successive JSON values from a stream the caller owns and keeps alive.
class Decoder {
 public:
  explicit Decoder(std::istream& in) : in_(&in) {}
  // The next value; the error "EOF" when only white space is left, a parse error otherwise
  // (out unchanged in both cases).
  [[nodiscard]] errors::Error Decode(nlohmann::json& out);

 private:
  std::istream* in_;
};
[[nodiscard]] Decoder NewDecoder(std::istream& in);

}  // namespace svc::json
