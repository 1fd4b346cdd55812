// The two key walks between callers' identifier keys and stored field names:
// RemoveEmptyOrNilArray prepares a filter value for a "$match" stage, ConvertKeyUnderlineID turns
// stored documents into the callers' form ("_id" -> "id"). Neither fails; both change unordered
// documents in place (every holder of the reference sees it), so a value must not be walked while
// another thread uses it.
#pragma once

#include <string>
#include <string_view>

#include "service/document/value.h"

namespace svc::store {

// Documents and arrays nested deeper than this many levels below the walked value are returned
// unchanged, not entered: it bounds the recursion for very deep (or cyclic) values. Such values
// cannot be sent anyway: the BSON encoder refuses nesting past kMaxBsonDepth (also 200).
inline constexpr int kMaxWalkDepth = 200;

// The identifier key conversion: "id" -> "_id"; a key of at least two characters ending in "Id"
// -> the key without "Id" followed by "._id" (userId -> user._id, "Id" -> "._id"); any other key
// unchanged.
[[nodiscard]] std::string ConvertIdentifierKey(std::string_view key);

// Prunes and converts one filter value:
// - unordered document: an entry "$in"/"$nin" holding null or an empty array makes the whole
//   document the drop marker kDropBadValueEmptyArray; other "$in"/"$nin" entries stay as they
//   are; every other entry's value is walked, the entry is removed when the result is the drop
//   marker or (for a key beginning with "$") an empty array, and its key is converted. Returns the
//   same reference, changed in place.
// - array: returns a NEW array of the walked elements, leaving out empty unordered documents;
//   the array given keeps its elements (documents among them are changed in place).
// - anything else (ordered documents included): returned unchanged.
[[nodiscard]] document::Value RemoveEmptyOrNilArray(const document::Value& data);

// Renames every "_id" key to "id" (replacing an "id" entry of the same document) in unordered
// documents and arrays at every depth, in place; returns the same value. Other kinds, ordered
// documents included, are returned unchanged and not entered.
document::Value ConvertKeyUnderlineID(const document::Value& data);

}  // namespace svc::store
