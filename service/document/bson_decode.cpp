// Decoding half of bson_convert.h: libbson documents walked into values with bson_iter_t.
#include <cstring>
#include <string>

#include "service/document/bson_convert.h"
#include "service/document/bson_detail.h"

namespace svc::document {

namespace {

using detail::CheckUtf8;
using detail::Fail;

// The text that read (bson_iter_utf8, _code or _symbol) gives, as a T (std::string, Code, Symbol).
template <class T>
errors::Error Text(const bson_iter_t* iter, const char* (*read)(const bson_iter_t*, std::uint32_t*),
                   Value* out) {
  std::uint32_t length = 0;
  const char* data = read(iter, &length);
  std::string_view text(data, length);
  if (auto err = CheckUtf8(text, "string")) return err;
  *out = T{std::string(text)};
  return nullptr;
}

ObjectId ToObjectId(const bson_oid_t* oid) {
  ObjectId id;
  std::memcpy(id.bytes.data(), oid->bytes, id.bytes.size());
  return id;
}

errors::Error DecodeElement(const bson_iter_t* iter, int depth, Value* out);

// Decodes the document [data, data + length), at level depth, into an unordered document, or
// into an array when as_array (keys are then ignored).
errors::Error DecodeEntries(const std::uint8_t* data, std::uint32_t length, int depth,
                            bool as_array, Value* out) {
  if (depth > kMaxBsonDepth) {
    return Fail("document nested deeper than " + std::to_string(kMaxBsonDepth) + " levels");
  }
  bson_iter_t iter;
  if (!bson_iter_init_from_data(&iter, data, length)) return Fail("malformed document");
  auto document = as_array ? nullptr : std::make_shared<Document>();
  auto array = as_array ? std::make_shared<Array>() : nullptr;
  while (bson_iter_next(&iter)) {
    std::string_view key(bson_iter_key(&iter), bson_iter_key_len(&iter));
    if (auto err = CheckUtf8(key, "key")) return err;
    Value value;
    if (auto err = DecodeElement(&iter, depth, &value)) return err;
    if (as_array) {
      array->push_back(std::move(value));
    } else {
      document->Set(std::string(key), std::move(value));
    }
  }
  // bson_iter_next also stops, without telling, at an element it cannot read (a bad length, an
  // unknown type, a boolean other than 0 or 1): only a walk that stopped at the terminator has
  // read the whole document. This check stands in for bson_validate, which in libbson 1.23 looks
  // at nothing after a code with scope.
  if (const std::uint32_t offset = bson_iter_offset(&iter); offset + 1 != length) {
    return Fail("unreadable element at byte " + std::to_string(offset));
  }
  *out = as_array ? Value(std::move(array)) : Value(std::move(document));
  return nullptr;
}

// Decodes the element iter points at, held by a document at level depth.
errors::Error DecodeElement(const bson_iter_t* iter, int depth, Value* out) {
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  switch (const bson_type_t type = bson_iter_type(iter)) {
    case BSON_TYPE_DOUBLE:
      *out = bson_iter_double(iter);
      break;
    case BSON_TYPE_INT32:
      *out = bson_iter_int32(iter);
      break;
    case BSON_TYPE_INT64:
      *out = bson_iter_int64(iter);
      break;
    case BSON_TYPE_BOOL:
      *out = bson_iter_bool(iter);
      break;
    case BSON_TYPE_NULL:
      *out = Null{};
      break;
    case BSON_TYPE_UNDEFINED:
      *out = Undefined{};
      break;
    case BSON_TYPE_MINKEY:
      *out = MinKey{};
      break;
    case BSON_TYPE_MAXKEY:
      *out = MaxKey{};
      break;
    case BSON_TYPE_DATE_TIME:
      *out = DateTime{bson_iter_date_time(iter)};
      break;
    case BSON_TYPE_OID:
      *out = ToObjectId(bson_iter_oid(iter));
      break;
    case BSON_TYPE_TIMESTAMP: {
      Timestamp timestamp;
      bson_iter_timestamp(iter, &timestamp.t, &timestamp.i);
      *out = timestamp;
      break;
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t decimal;
      bson_iter_decimal128(iter, &decimal);
      *out = Decimal128{decimal.high, decimal.low};
      break;
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      bson_iter_binary(iter, &subtype, &length, &data);
      *out = Binary{static_cast<std::uint8_t>(subtype), std::vector(data, data + length)};
      break;
    }
    case BSON_TYPE_UTF8:
      return Text<std::string>(iter, bson_iter_utf8, out);
    case BSON_TYPE_CODE:
      return Text<Code>(iter, bson_iter_code, out);
    case BSON_TYPE_SYMBOL:
      return Text<Symbol>(iter, bson_iter_symbol, out);
    case BSON_TYPE_DBPOINTER: {
      const char* collection = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(iter, &length, &collection, &oid);
      if (auto err = CheckUtf8({collection, length}, "string")) return err;
      *out = DBPointer{std::string(collection, length), ToObjectId(oid)};
      break;
    }
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(iter, &options);
      if (auto err = CheckUtf8(pattern, "regular expression")) return err;
      if (auto err = CheckUtf8(options, "regular expression options")) return err;
      *out = Regex{pattern, options};
      break;
    }
    case BSON_TYPE_DOCUMENT:
      bson_iter_document(iter, &length, &data);
      return DecodeEntries(data, length, depth + 1, false, out);
    case BSON_TYPE_ARRAY:
      bson_iter_array(iter, &length, &data);
      return DecodeEntries(data, length, depth + 1, true, out);
    case BSON_TYPE_CODEWSCOPE: {
      std::uint32_t scope_length = 0;
      const char* code = bson_iter_codewscope(iter, &length, &scope_length, &data);
      // libbson reads the code's size but does not look at its terminator.
      if (code[length] != '\0') return Fail("string is not NUL-terminated");
      if (auto err = CheckUtf8({code, length}, "string")) return err;
      Value scope;
      if (auto err = DecodeEntries(data, scope_length, depth + 1, false, &scope)) return err;
      *out = CodeWithScope{std::string(code, length), scope.AsDocument()};
      break;
    }
    default:
      return Fail("unknown element type " + std::to_string(type));
  }
  return nullptr;
}

}  // namespace

errors::Error DecodeDocument(const std::uint8_t* data, std::size_t length, DocumentRef* out) {
  if (data == nullptr) return Fail("no document");
  bson_t doc;
  if (!bson_init_static(&doc, data, length)) return Fail("malformed document");
  return DecodeDocument(&doc, out);
}

errors::Error DecodeDocument(const bson_t* doc, DocumentRef* out) {
  if (doc == nullptr) return Fail("no document");
  Value value;
  if (auto err = DecodeEntries(bson_get_data(doc), doc->len, 0, false, &value)) return err;
  *out = value.AsDocument();
  return nullptr;
}

errors::Error DecodeValue(const bson_iter_t* iter, Value* out) {
  // libbson clears raw once an iterator has passed its last element.
  if (iter == nullptr || iter->raw == nullptr) return Fail("iterator does not point at an element");
  Value value;
  if (auto err = DecodeElement(iter, 0, &value)) return err;
  *out = std::move(value);
  return nullptr;
}

}  // namespace svc::document
