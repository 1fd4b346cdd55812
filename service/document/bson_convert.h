// The one conversion between document values and BSON, both directions, for every BSON type, on
// libbson (bson_append_* to encode, bson_iter_t to decode). Encoding keeps each document's entry
// order; decoding checks every length, type byte, boolean and UTF-8 text, and nests at most
// kMaxBsonDepth levels: malformed input gives an error, never a crash and never a partial value.
// Stateless and thread-safe.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/errors/error.h"
#include "service/document/value.h"

namespace svc::document {

// The one owner of a bson_t: the document is initialised (empty) with its owner and destroyed
// with it, on every path. Neither copied nor moved (libbson's heap form points into itself); a
// list of them holds them by pointer. An output parameter that the driver initialises itself (a
// command's reply) may take get() of a fresh owner: an empty document holds no memory.
class OwnedBson {
 public:
  OwnedBson();
  // A copy of `other`.
  explicit OwnedBson(const bson_t& other);
  // Takes over a document made on the heap (bson_new, BCON_NEW, bson_new_from_json; not null),
  // which is freed here: the owner keeps a copy.
  explicit OwnedBson(bson_t* adopted);
  ~OwnedBson();
  OwnedBson(const OwnedBson&) = delete;
  OwnedBson& operator=(const OwnedBson&) = delete;

  [[nodiscard]] bson_t* get() { return &doc_; }
  [[nodiscard]] const bson_t* get() const { return &doc_; }
  [[nodiscard]] const bson_t& operator*() const { return doc_; }
  [[nodiscard]] const bson_t* operator->() const { return &doc_; }
  // Empties the document for reuse.
  void Reset();

 private:
  bson_t doc_;
};

// Deepest nesting of documents and arrays (code-with-scope scopes included) that is encoded or
// decoded; the outermost document is level 0. Deeper values, and reference cycles, are an error.
inline constexpr int kMaxBsonDepth = 200;

// Appends value under key to the initialised document doc. On error doc is left unchanged.
// A regular expression's options are written sorted, each once ("xmi" as "imx").
// Errors: a key or regular expression holding a NUL byte, a regular expression option other than
// i, l, m, s, u and x, text that is not UTF-8, nesting deeper than kMaxBsonDepth, a result too
// large for BSON.
[[nodiscard]] errors::Error AppendValue(bson_t* doc, std::string_view key, const Value& value);

// Appends the entries of document (an unordered or ordered document) to the initialised out.
// Any other kind of value is an error; errors as AppendValue, out unchanged on error.
[[nodiscard]] errors::Error AppendDocument(bson_t* out, const Value& document);

// Appends the stages of a pipeline to the initialised out as an array document ("0", "1", ...),
// the form that mongoc_collection_aggregate takes.
[[nodiscard]] errors::Error AppendPipeline(bson_t* out, const std::vector<OrderedDocument>& stages);

// The BSON bytes of document (an unordered or ordered document).
[[nodiscard]] errors::Error EncodeDocument(const Value& document, std::string* out);

// Decodes a whole BSON document into a new unordered document (nested documents are unordered
// too; a repeated key keeps its first place and its last value). On error *out is untouched.
[[nodiscard]] errors::Error DecodeDocument(const std::uint8_t* data, std::size_t length,
                                           DocumentRef* out);
[[nodiscard]] errors::Error DecodeDocument(const bson_t* doc, DocumentRef* out);

// Decodes the element that iter points at (after a successful bson_iter_next / bson_iter_find).
// On error *out is untouched.
[[nodiscard]] errors::Error DecodeValue(const bson_iter_t* iter, Value* out);

}  // namespace svc::document
