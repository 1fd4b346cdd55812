// EncodeQueryJSON: document values as plain JSON through the service's one writer.
#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "service/base/text/base64.h"
#include "service/document/extjson.h"
#include "service/document/extjson_detail.h"

namespace svc::document {
namespace {

// Declared ahead because WriteDocument and Write call each other.
void Write(json::Writer& w, const Value& value, int depth);

// Members in their stored order: the order the caller wrote them in. (Sorting them would change
// what the query means: the priority of a multi-key sort, equality with an embedded document.)
void WriteDocument(json::Writer& w, const DocumentRef& document, int depth) {
  // A null reference is written as {}, like an empty document.
  w.BeginObject();
  if (document != nullptr) {
    for (const Document::Entry& entry : *document) {
      w.Key(entry.key);
      // Members sit one level below their document. The depth limit is tested at the start of
      // Write, not here.
      Write(w, entry.value, depth + 1);
    }
  }
  w.EndObject();
}

void Write(json::Writer& w, const Value& value, int depth) {
  // Documents and arrays are held by reference and could contain themselves; this test is what
  // ends such a recursion. A value at depth 200 is written, one at depth 201 fails. The error
  // stays in the writer, where EncodeQueryJSON finds it.
  if (depth > kMaxExtendedJSONDepth) {
    w.Fail(errors::Plain("json: nesting deeper than " + std::to_string(kMaxExtendedJSONDepth) +
                         " levels (or a document that contains itself)"));
    return;
  }
  // Dispatches at compile time on the type the variant holds. A return inside the lambda leaves
  // only the lambda, but nothing follows the visit.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, ObjectId>) {
          w.String(x.Hex());
        } else if constexpr (std::is_same_v<T, DateTime>) {
          std::optional<std::string> text = detail::FormatRFC3339Local(x.millis);
          if (!text) {
            // No text is written for this value; the recorded error makes the whole encoding fail.
            w.Fail(
                errors::Plain("json: error calling MarshalJSON for type time.Time: "
                              "Time.MarshalJSON: year outside of range [0,9999]"));
            return;
          }
          w.String(*text);
        } else if constexpr (std::is_same_v<T, Decimal128>) {
          w.String(x.ToString());
        } else if constexpr (std::is_same_v<T, Binary>) {
          w.BeginObject();
          w.Key("Subtype");
          w.Int(x.subtype);
          w.Key("Data");
          // The cast only views the stored bytes as characters, which is the form the base64
          // function takes.
          w.String(text::Base64Encode(
              std::string_view(reinterpret_cast<const char*>(x.data.data()), x.data.size())));
          w.EndObject();
        } else if constexpr (std::is_same_v<T, Regex>) {
          w.BeginObject();
          w.Key("Pattern");
          w.String(x.pattern);
          w.Key("Options");
          w.String(x.options);
          w.EndObject();
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          w.BeginObject();
          w.Key("T");
          w.Uint(x.t);
          w.Key("I");
          w.Uint(x.i);
          w.EndObject();
        } else if constexpr (std::is_same_v<T, MinKey> || std::is_same_v<T, MaxKey> ||
                             std::is_same_v<T, Undefined>) {
          // These types carry no data, so in the output they look the same as each other and as an
          // empty document.
          w.BeginObject();
          w.EndObject();
        } else if constexpr (std::is_same_v<T, Code>) {
          w.String(x.code);
        } else if constexpr (std::is_same_v<T, Symbol>) {
          w.String(x.symbol);
        } else if constexpr (std::is_same_v<T, CodeWithScope>) {
          w.BeginObject();
          w.Key("Code");
          w.String(x.code);
          w.Key("Scope");
          // The scope lies inside the object opened here, hence one level deeper.
          WriteDocument(w, x.scope, depth + 1);
          w.EndObject();
        } else if constexpr (std::is_same_v<T, DBPointer>) {
          w.BeginObject();
          w.Key("DB");
          // The value under "DB" comes from the collection field.
          w.String(x.collection);
          w.Key("Pointer");
          w.String(x.id.Hex());
          w.EndObject();
        } else if constexpr (std::is_same_v<T, ArrayRef>) {
          w.BeginArray();
          // A null array reference is written as [].
          if (x != nullptr) {
            for (const Value& element : *x) Write(w, element, depth + 1);
          }
          w.EndArray();
        } else if constexpr (std::is_same_v<T, DocumentRef>) {
          // Same depth: the document is this value itself, and WriteDocument adds the level for
          // its members.
          WriteDocument(w, x, depth);
        } else {
          // A type added to the variant without a branch above ends up here and stops the build,
          // instead of being written wrongly.
          static_assert(std::is_same_v<T, OrderedDocument>);
          w.BeginObject();
          // This document is held in the variant directly, not by reference, so there is no null
          // case; its pairs go out in their stored order.
          for (const auto& [key, element] : x) {
            w.Key(key);
            Write(w, element, depth + 1);
          }
          w.EndObject();
        }
      },
      value.variant());
}

}  // namespace

// The writer appends to bytes while it walks the value and keeps any error on the side. The error
// is tested before bytes is returned, so output cut short by a failure never reaches the caller.
json::Encoded EncodeQueryJSON(const Value& value) {
  std::string bytes;
  json::Writer w(bytes);
  Write(w, value, 0);
  if (w.error() != nullptr) return w.error();
  return bytes;
}

}  // namespace svc::document
