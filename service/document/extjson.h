// MongoDB Extended JSON (version 2, relaxed mode) in, plain JSON out, for queries that callers
// pass as text. DecodeExtendedJSON turns a text into an unordered document, typed values for the
// wrapper objects; EncodeQueryJSON writes a value as compact JSON with members in their stored
// order and typed values without wrappers. Stateless and thread-safe; failures come back as error
// values.
#pragma once

#include <string_view>

#include "service/base/errors/result.h"
#include "service/document/value.h"
#include "service/json/json.h"

namespace svc::document {

// Deepest nesting of objects and arrays that is decoded or encoded (the outermost object is
// level 0); deeper input, and reference cycles when encoding, are an error.
inline constexpr int kMaxExtendedJSONDepth = 200;

// Decodes exactly one JSON value (white space around it allowed). The text must be an object, or
// null (an empty document); every nested object becomes an unordered document, except an object
// whose FIRST key is a wrapper key of Extended JSON v2 ($oid, $date, $numberInt, $numberLong,
// $numberDouble, $numberDecimal, $binary, $uuid, $timestamp, $regularExpression, $dbPointer,
// $symbol, $code with an optional $scope, $minKey, $maxKey, $undefined): it becomes the typed
// value and must have exactly the wrapper's shape. $date takes {"$numberLong": text} or an
// RFC 3339 text; regular expression options are sorted. Other "$" keys ($gt, $in, and $regex
// with $options) are ordinary keys. A bare whole number is an int32 when it fits, else an int64;
// one beyond 64 bits is an error ("value out of range"); a number with a fraction or an exponent
// is a double. A repeated key keeps its first place and its last value. Errors: invalid JSON (with
// line and column), a top-level array, text, number or boolean, a malformed wrapper, a key holding
// a NUL byte, nesting deeper than kMaxExtendedJSONDepth. Invalid UTF-8 is read as U+FFFD, one per
// invalid byte.
[[nodiscard]] errors::Result<DocumentRef> DecodeExtendedJSON(std::string_view text);

// Writes a value as compact JSON with the service's one JSON writer: members of every document
// in their stored order (for decoded text, the order written) at every depth, integers as numbers,
// doubles in the shortest round-trip form, and typed values without wrappers: ObjectId as its hex
// text; a date as RFC 3339 text in the local time zone with the milliseconds only when not zero; a
// decimal as its text; code and symbols as text; a regular expression as {"Pattern","Options"};
// binary data as {"Subtype","Data"} (Data in base64); a timestamp as {"T","I"}; a DB pointer as
// {"DB","Pointer"}; code with scope as {"Code","Scope"}; minKey, maxKey and undefined as {}. Fails
// (empty bytes) on NaN or an infinity, a date whose year is outside 0..9999, or nesting deeper than
// kMaxExtendedJSONDepth.
[[nodiscard]] json::Encoded EncodeQueryJSON(const Value& value);

}  // namespace svc::document
