// Encoding half of bson_convert.h: values appended to libbson documents with bson_append_*.
#include "service/document/bson_convert.h"

#include <limits>

#include "service/base/text/utf8.h"
#include "service/document/bson_detail.h"

namespace svc::document {

namespace detail {

errors::Error Fail(std::string text) { return errors::Plain("bson: " + std::move(text)); }

errors::Error CheckUtf8(std::string_view text, const char* what) {
  if (text::IsValidUtf8(text)) return nullptr;
  return Fail(std::string(what) + " is not valid UTF-8");
}

}  // namespace detail

namespace {

using detail::CheckUtf8;
using detail::Fail;

// The regular expression flags libbson writes: it sorts them into this order, writes each once and
// drops any other letter. Another letter is refused rather than silently lost.
constexpr std::string_view kRegexFlags = "ilmsux";

// Lengths reach libbson as int; a text this long could not fit in a document anyway.
constexpr std::size_t kMaxTextLength = std::numeric_limits<std::int32_t>::max() - 1;

errors::Error Done(bool appended) { return appended ? nullptr : Fail("document too large"); }

errors::Error TooDeep() {
  return Fail("value nested deeper than " + std::to_string(kMaxBsonDepth) + " levels");
}

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Null when text can be written: UTF-8, not too long, and free of NUL bytes unless nul_allowed
// (keys and regular expressions are written NUL-terminated, other text with its length).
errors::Error CheckText(std::string_view text, const char* what, bool nul_allowed) {
  if (!nul_allowed && HoldsNul(text)) return Fail(std::string(what) + " holds a NUL byte");
  if (text.size() > kMaxTextLength) return Fail(std::string(what) + " too large");
  return CheckUtf8(text, what);
}

// Runs fill on a document of its own and appends the result to out only when it is whole, so
// that an error leaves out unchanged.
template <class Fill>
errors::Error AppendWhole(bson_t* out, Fill fill) {
  OwnedBson whole;
  if (auto err = fill(whole.get())) return err;
  return Done(bson_concat(out, whole.get()));
}

void PutInt32(std::string& out, std::size_t n) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
}

// libbson's appenders of code, code with scope and DBPointer take NUL-terminated text, though BSON
// allows NUL bytes there as in any string. An element whose text holds one is put together here:
// the text in BSON's string form (int32 size with the terminator, the bytes, NUL), then rest (the
// scope, or the DBPointer's id), and for code with scope the size of the whole before them.
errors::Error AppendWithNul(bson_t* doc, std::string_view key, bson_type_t type,
                            std::string_view text, std::string_view rest) {
  std::string payload;
  PutInt32(payload, text.size() + 1);
  payload.append(text).append(1, '\0').append(rest);
  std::string element(1, static_cast<char>(type));
  element.append(key).append(1, '\0');
  if (type == BSON_TYPE_CODEWSCOPE) PutInt32(element, 4 + payload.size());
  element.append(payload);
  std::string bytes;
  PutInt32(bytes, 4 + element.size() + 1);
  bytes.append(element).append(1, '\0');
  // Past the int32 range the size written no longer matches and bson_init_static refuses it.
  bson_t one;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return Done(bson_init_static(&one, data, bytes.size()) && bson_concat(doc, &one));
}

// The key of array element index ("0", "1", ...), written into buffer.
std::string_view IndexKey(std::size_t index, char (&buffer)[16]) {
  const char* key = nullptr;
  const auto i = static_cast<std::uint32_t>(index);
  const std::size_t size = bson_uint32_to_string(i, &key, buffer, sizeof buffer);
  return {key, size};
}

// What appending one value gives: null or the error. libbson's false means "too large".
struct Appended {
  Appended(bool appended) : err(Done(appended)) {}
  Appended(errors::Error e) : err(std::move(e)) {}
  errors::Error err;
};

errors::Error Append(bson_t* doc, std::string_view key, const Value& value, int depth);

// Appends the entries of a Document or an OrderedDocument to doc, a document at level depth.
template <class Entries>
errors::Error AppendEntries(bson_t* doc, const Entries& entries, int depth) {
  for (const auto& [key, value] : entries) {
    if (auto err = Append(doc, key, value, depth)) return err;
  }
  return nullptr;
}

errors::Error AppendElements(bson_t* doc, const Array& array, int depth) {
  for (std::size_t i = 0; i < array.size(); ++i) {
    char buffer[16];
    if (auto err = Append(doc, IndexKey(i, buffer), array[i], depth)) return err;
  }
  return nullptr;
}

bson_oid_t ToOid(const ObjectId& id) {
  bson_oid_t oid;
  bson_oid_init_from_data(&oid, id.bytes.data());
  return oid;
}

// Appends the value visited under key to doc, a document at level depth.
class Appender {
 public:
  // key: at most kMaxTextLength bytes.
  Appender(bson_t* doc, std::string_view key, int depth)
      : doc_(doc), key_(key.data()), size_(static_cast<int>(key.size())), depth_(depth) {}

  Appended operator()(Null) const { return bson_append_null(doc_, key_, size_); }
  Appended operator()(MinKey) const { return bson_append_minkey(doc_, key_, size_); }
  Appended operator()(MaxKey) const { return bson_append_maxkey(doc_, key_, size_); }
  Appended operator()(Undefined) const { return bson_append_undefined(doc_, key_, size_); }
  Appended operator()(bool x) const { return bson_append_bool(doc_, key_, size_, x); }
  Appended operator()(std::int32_t x) const { return bson_append_int32(doc_, key_, size_, x); }
  Appended operator()(std::int64_t x) const { return bson_append_int64(doc_, key_, size_, x); }
  Appended operator()(double x) const { return bson_append_double(doc_, key_, size_, x); }
  Appended operator()(DateTime x) const {
    return bson_append_date_time(doc_, key_, size_, x.millis);
  }
  Appended operator()(Timestamp x) const {
    return bson_append_timestamp(doc_, key_, size_, x.t, x.i);
  }
  Appended operator()(const ObjectId& x) const {
    const bson_oid_t oid = ToOid(x);
    return bson_append_oid(doc_, key_, size_, &oid);
  }
  Appended operator()(const Decimal128& x) const {
    bson_decimal128_t decimal;
    decimal.high = x.high;
    decimal.low = x.low;
    return bson_append_decimal128(doc_, key_, size_, &decimal);
  }
  Appended operator()(const Binary& x) const {
    if (x.data.size() > kMaxTextLength - 4) return Fail("binary too large");
    const auto size = static_cast<std::uint32_t>(x.data.size());
    const auto subtype = static_cast<bson_subtype_t>(x.subtype);
    return bson_append_binary(doc_, key_, size_, subtype, x.data.data(), size);
  }
  Appended operator()(const std::string& x) const {
    if (auto err = CheckText(x, "text", true)) return err;
    return bson_append_utf8(doc_, key_, size_, x.data(), static_cast<int>(x.size()));
  }
  Appended operator()(const Symbol& x) const {
    const std::string& text = x.symbol;
    if (auto err = CheckText(text, "text", true)) return err;
    return bson_append_symbol(doc_, key_, size_, text.data(), static_cast<int>(text.size()));
  }
  Appended operator()(const Code& x) const {
    if (auto err = CheckText(x.code, "text", true)) return err;
    if (HoldsNul(x.code)) return AppendWithNul(doc_, Key(), BSON_TYPE_CODE, x.code, {});
    return bson_append_code(doc_, key_, size_, x.code.c_str());
  }
  Appended operator()(const DBPointer& x) const {
    if (auto err = CheckText(x.collection, "text", true)) return err;
    const bson_oid_t oid = ToOid(x.id);
    if (HoldsNul(x.collection)) {
      std::string_view id(reinterpret_cast<const char*>(oid.bytes), sizeof oid.bytes);
      return AppendWithNul(doc_, Key(), BSON_TYPE_DBPOINTER, x.collection, id);
    }
    return bson_append_dbpointer(doc_, key_, size_, x.collection.c_str(), &oid);
  }
  Appended operator()(const Regex& x) const {
    if (auto err = CheckText(x.pattern, "regular expression", false)) return err;
    if (auto err = CheckText(x.options, "regular expression options", false)) return err;
    if (std::size_t bad = x.options.find_first_not_of(kRegexFlags); bad != std::string::npos) {
      return Fail("unknown regular expression option '" + x.options.substr(bad, 1) + "'");
    }
    const auto length = static_cast<int>(x.pattern.size());
    const char* options = x.options.c_str();
    return bson_append_regex_w_len(doc_, key_, size_, x.pattern.data(), length, options);
  }
  Appended operator()(const CodeWithScope& x) const {
    if (auto err = CheckText(x.code, "text", true)) return err;
    if (depth_ + 1 > kMaxBsonDepth) return TooDeep();
    OwnedBson scope;
    if (x.scope) {
      if (auto err = AppendEntries(scope.get(), *x.scope, depth_ + 1)) return err;
    }
    if (HoldsNul(x.code)) {
      std::string_view bytes(reinterpret_cast<const char*>(bson_get_data(scope.get())), scope->len);
      return AppendWithNul(doc_, Key(), BSON_TYPE_CODEWSCOPE, x.code, bytes);
    }
    return bson_append_code_with_scope(doc_, key_, size_, x.code.c_str(), scope.get());
  }
  Appended operator()(const ArrayRef& x) const {
    if (!x) return (*this)(Null{});
    return Nested(true, [&](bson_t* child) { return AppendElements(child, *x, depth_ + 1); });
  }
  Appended operator()(const DocumentRef& x) const {
    if (!x) return (*this)(Null{});
    return Nested(false, [&](bson_t* child) { return AppendEntries(child, *x, depth_ + 1); });
  }
  Appended operator()(const OrderedDocument& x) const {
    return Nested(false, [&](bson_t* child) { return AppendEntries(child, x, depth_ + 1); });
  }

 private:
  std::string_view Key() const { return {key_, static_cast<std::size_t>(size_)}; }

  // Appends a document (an array when array) one level down, its entries appended by fill.
  template <class Fill>
  Appended Nested(bool array, Fill fill) const {
    if (depth_ + 1 > kMaxBsonDepth) return TooDeep();
    bson_t child;
    if (!(array ? bson_append_array_begin(doc_, key_, size_, &child)
                : bson_append_document_begin(doc_, key_, size_, &child))) {
      return false;
    }
    errors::Error err = fill(&child);
    // Ended even after an error (the whole document is discarded then).
    const bool ended =
        array ? bson_append_array_end(doc_, &child) : bson_append_document_end(doc_, &child);
    if (err) return err;
    return ended;
  }

  bson_t* doc_;
  const char* key_;  // size_ bytes
  int size_;
  int depth_;
};

errors::Error Append(bson_t* doc, std::string_view key, const Value& value, int depth) {
  if (auto err = CheckText(key, "key", false)) return err;
  return std::visit(Appender(doc, key, depth), value.variant()).err;
}

// Appends the entries of document (unordered or ordered) to out, the outermost document.
errors::Error AppendOutermost(bson_t* out, const Value& document) {
  if (const auto* doc = document.TryAs<DocumentRef>(); doc != nullptr && *doc) {
    return AppendEntries(out, **doc, 0);
  }
  if (const auto* doc = document.TryAs<OrderedDocument>()) return AppendEntries(out, *doc, 0);
  return Fail("only a document can be encoded as a whole, not " + DebugString(document));
}

}  // namespace

OwnedBson::OwnedBson() { bson_init(&doc_); }
OwnedBson::OwnedBson(const bson_t& other) { bson_copy_to(&other, &doc_); }
OwnedBson::OwnedBson(bson_t* adopted) {
  bson_copy_to(adopted, &doc_);
  bson_destroy(adopted);
}
OwnedBson::~OwnedBson() { bson_destroy(&doc_); }
void OwnedBson::Reset() { bson_reinit(&doc_); }

errors::Error AppendValue(bson_t* doc, std::string_view key, const Value& value) {
  return AppendWhole(doc, [&](bson_t* one) { return Append(one, key, value, 0); });
}

errors::Error AppendDocument(bson_t* out, const Value& document) {
  return AppendWhole(out, [&](bson_t* whole) { return AppendOutermost(whole, document); });
}

errors::Error AppendPipeline(bson_t* out, const std::vector<OrderedDocument>& stages) {
  return AppendWhole(out, [&](bson_t* array) -> errors::Error {
    for (std::size_t i = 0; i < stages.size(); ++i) {
      char buffer[16];
      if (auto err = Appender(array, IndexKey(i, buffer), 0)(stages[i]).err) return err;
    }
    return nullptr;
  });
}

errors::Error EncodeDocument(const Value& document, std::string* out) {
  OwnedBson encoded;
  if (auto err = AppendOutermost(encoded.get(), document)) return err;
  out->assign(reinterpret_cast<const char*>(bson_get_data(encoded.get())), encoded->len);
  return nullptr;
}

}  // namespace svc::document
