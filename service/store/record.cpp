/*
 * Looks up one field by key in a stored document and converts it to text or an optional 64-bit
 * integer. ReadText and ReadInt64 share one path: FindField positions an iterator, a switch on the
 * stored type picks the conversion, and WrongType builds the refusal from the name BsonTypeName
 * gives. Missing and null both succeed with an emptied output, so a caller cannot tell them apart.
 */
#include "service/store/record.h"

#include <cmath>
#include <string>

#include "service/document/bson_convert.h"

namespace svc::store {
namespace {

// Positions iter at the first field named key; false when there is none (or doc is unreadable).
bool FindField(const bson_t& doc, std::string_view key, bson_iter_t& iter) {
  // The key goes in with its length because a string_view need not end in NUL. The && keeps the
  // search off an iterator that failed to initialise.
  return bson_iter_init(&iter, &doc) &&
         bson_iter_find_w_len(&iter, key.data(), static_cast<int>(key.size()));
}

errors::Error WrongType(std::string_view key, bson_type_t type, std::string_view wanted) {
  return errors::Plain("cannot read field \"" + std::string(key) +
                       "\": " + std::string(BsonTypeName(type)) + " is not " + std::string(wanted));
}

}  // namespace

std::string_view BsonTypeName(bson_type_t type) {
  // Without a default case, a compiler that checks enum switches can report an enumerator that has
  // no name here.
  switch (type) {
    case BSON_TYPE_EOD:
      return "end of document";
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "embedded document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "ObjectId";
    case BSON_TYPE_BOOL:
      return "boolean";
    case BSON_TYPE_DATE_TIME:
      return "UTC datetime";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "DBPointer";
    case BSON_TYPE_CODE:
      return "JavaScript code";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "JavaScript code with scope";
    case BSON_TYPE_INT32:
      return "32-bit integer";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "64-bit integer";
    case BSON_TYPE_DECIMAL128:
      return "128-bit decimal";
    case BSON_TYPE_MAXKEY:
      return "max key";
    case BSON_TYPE_MINKEY:
      return "min key";
  }
  return "unknown type";
}

bool HoldsText(const bson_t& doc, std::string_view key) {
  bson_iter_t iter;
  return FindField(doc, key, iter) && BSON_ITER_HOLDS_UTF8(&iter);
}

errors::Error ReadText(const bson_t& doc, std::string_view key, std::string& out) {
  bson_iter_t iter;
  if (!FindField(doc, key, iter)) {
    out.clear();
    return nullptr;
  }
  switch (const bson_type_t type = bson_iter_type(&iter)) {
    case BSON_TYPE_UTF8: {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&iter, &length);
      // Copying by the stored length keeps text with embedded NUL bytes whole.
      out.assign(text, length);
      return nullptr;
    }
    case BSON_TYPE_OID: {
      // 24 digits plus the terminating NUL that bson_oid_to_string writes; only the digits are
      // copied out.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&iter), hex);
      out.assign(hex, 24);
      return nullptr;
    }
    case BSON_TYPE_NULL:
      out.clear();
      return nullptr;
    default:
      return WrongType(key, type, "text");
  }
}

errors::Error ReadInt64(const bson_t& doc, std::string_view key, std::optional<std::int64_t>& out) {
  bson_iter_t iter;
  if (!FindField(doc, key, iter)) {
    out.reset();
    return nullptr;
  }
  switch (const bson_type_t type = bson_iter_type(&iter)) {
    case BSON_TYPE_INT32:
      out = bson_iter_int32(&iter);
      return nullptr;
    case BSON_TYPE_INT64:
      out = bson_iter_int64(&iter);
      return nullptr;
    case BSON_TYPE_DOUBLE: {
      // 4.0 gives 4, while 4.5 fails because its truncation, 4, differs. NaN fails the same
      // comparison, being unequal even to itself; infinity equals its truncation and is stopped by
      // the range bounds. These checks must precede the cast, which is undefined for a value out
      // of range.
      const double value = bson_iter_double(&iter);
      // [-2^63, 2^63): the doubles that convert to int64 exactly when they have no fraction.
      if (std::trunc(value) != value || value < -9223372036854775808.0 ||
          value >= 9223372036854775808.0) {
        return errors::Plain("cannot read field \"" + std::string(key) + "\": double " +
                             std::to_string(value) + " is not a 64-bit integer");
      }
      out = static_cast<std::int64_t>(value);
      return nullptr;
    }
    case BSON_TYPE_NULL:
      out.reset();
      return nullptr;
    default:
      return WrongType(key, type, "an integer");
  }
}

errors::Error AppendText(bson_t* doc, std::string_view key, std::string_view value) {
  return document::AppendValue(doc, key, document::Value(value));
}

// A document without the field decodes successfully to nullopt, not to 0.
errors::Error DecodeBson(const bson_t& doc, QueryCount& out) {
  return ReadInt64(doc, "count", out.Count);
}

}  // namespace svc::store
