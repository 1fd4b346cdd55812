/*
 * Walks values made of nested documents and arrays. The pruning walk removes conditions with
 * nothing to match and rewrites id keys to their underscore form, passing a drop marker upwards so
 * that the enclosing document erases the entry; the other walk renames "_id" back to "id".
 * Documents are changed through their shared references, while pruning builds new arrays. Both
 * walks stop at a depth limit, which also ends cycles.
 */
#include "service/init/mongodb/walk.h"

#include <unordered_set>
#include <vector>

namespace svc::mongodb {

namespace {

bool IsNullOrEmptyArray(const Value& v) {
  if (v.IsNull()) return true;
  const auto* array = v.TryAs<ArrayRef>();
  return array != nullptr && (!*array || (*array)->empty());
}

// A null array reference does not count here, unlike in IsNullOrEmptyArray.
bool IsEmptyArray(const Value& v) {
  const auto* array = v.TryAs<ArrayRef>();
  return array != nullptr && *array && (*array)->empty();
}

bool IsEmptyDocument(const Value& v) {
  const auto* document = v.TryAs<DocumentRef>();
  return document != nullptr && *document && (*document)->empty();
}

Value Prune(const Value& data, int depth);

Value PruneDocument(const DocumentRef& document, int depth) {
  // Keys that received a moved entry; such an entry is not visited again.
  std::unordered_set<std::string> moved_into;
  for (const std::string& key : document->Keys()) {
    if (moved_into.contains(key)) continue;
    const Value* current = document->Find(key);
    if (current == nullptr) continue;  // replaced by a moved entry and gone
    // The operand is not walked, so ids inside a "$in" list keep their keys. The early return
    // leaves entries already handled in their changed form.
    if (key == "$in" || key == "$nin") {
      if (IsNullOrEmptyArray(*current)) return Value(kDropBadValueEmptyArray);
      continue;
    }
    // A copy (of the reference): the walk below may change this document if it is cyclic.
    const Value value = *current;
    Value walked = Prune(value, depth + 1);
    if (walked.IsDropMarker()) {
      document->Erase(key);
      continue;
    }
    // {"$and": []} loses its entry but {"tags": []} keeps it; the test for an empty key must
    // precede front().
    if (IsEmptyArray(walked) && !key.empty() && key.front() == '$') {
      document->Erase(key);
      continue;
    }
    std::string converted = ConvertIdentifierKey(key);
    if (converted != key) {
      document->Rename(key, converted);
      // With {"id": 1, "_id": 2} the rename replaces the 2, and the later "_id" in the key list
      // must be skipped or the moved value would be walked twice.
      moved_into.insert(converted);
      *document->Find(converted) = std::move(walked);
    } else {
      *document->Find(key) = std::move(walked);
    }
  }
  return Value(document);
}

Value PruneArray(const ArrayRef& array, int depth) {
  auto pruned = std::make_shared<Array>();
  pruned->reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    const Value element = (*array)[i];
    Value walked = Prune(element, depth + 1);
    // A marker is a string, not a document, so it stays in the array.
    if (!IsEmptyDocument(walked)) pruned->push_back(std::move(walked));
  }
  return Value(std::move(pruned));
}

Value Prune(const Value& data, int depth) {
  if (depth > kMaxWalkDepth) return data;
  if (const auto* document = data.TryAs<DocumentRef>(); document != nullptr && *document) {
    return PruneDocument(*document, depth);
  }
  if (const auto* array = data.TryAs<ArrayRef>(); array != nullptr && *array) {
    return PruneArray(*array, depth);
  }
  return data;
}

void ConvertInPlace(const Value& data, int depth) {
  if (depth > kMaxWalkDepth) return;
  if (const auto* document = data.TryAs<DocumentRef>(); document != nullptr && *document) {
    Document& doc = **document;
    for (const std::string& key : doc.Keys()) {
      const Value* current = doc.Find(key);
      if (current == nullptr) continue;
      const Value value = *current;  // the walk below may change doc if it is cyclic
      ConvertInPlace(value, depth + 1);
      // The value was walked first, under its old key; the rename then replaces any "id" already
      // there.
      if (key == "_id") doc.Rename("_id", "id");
    }
  } else if (const auto* array = data.TryAs<ArrayRef>(); array != nullptr && *array) {
    const ArrayRef keep = *array;
    for (std::size_t i = 0; i < keep->size(); ++i) {
      const Value element = (*keep)[i];
      ConvertInPlace(element, depth + 1);
    }
  }
}

}  // namespace

// The match is case-sensitive: "userId" gives "user._id", "Id" gives "._id", and "uid" stays.
std::string ConvertIdentifierKey(std::string_view key) {
  if (key == "id") return "_id";
  if (key.size() >= 2 && key.ends_with("Id")) {
    std::string converted(key.substr(0, key.size() - 2));
    converted += "._id";
    return converted;
  }
  return std::string(key);
}

Value RemoveEmptyOrNilArray(const Value& data) { return Prune(data, 0); }

Value ConvertKeyUnderlineID(const Value& data) {
  ConvertInPlace(data, 0);
  return data;
}

}  // namespace svc::mongodb
