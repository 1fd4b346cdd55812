/*
 * Rewrites nested values by recursion, with both public walks starting at depth 0. Prune picks
 * PruneDocument or PruneArray by kind; these call it back one level deeper and decide from the
 * result whether to keep, drop or replace the entry, so removals travel upwards from the innermost
 * value. ConvertInPlace has no result to pass up and renames keys as it returns. Both loop over
 * Keys() while changing the document, so they look each key up again before using it.
 */
#include "service/store/walk.h"

#include <unordered_set>
#include <vector>

namespace svc::store {

namespace {

// A null reference counts as empty too. Anything that is not an array gives false, which is why
// {"$in": "x"} stays.
bool IsNullOrEmptyArray(const document::Value& v) {
  if (v.IsNull()) return true;
  const auto* array = v.TryAs<document::ArrayRef>();
  return array != nullptr && (!*array || (*array)->empty());
}

// Stricter than the check above: null is not an empty array here, so {"$and": null} keeps its
// entry.
bool IsEmptyArray(const document::Value& v) {
  const auto* array = v.TryAs<document::ArrayRef>();
  return array != nullptr && *array && (*array)->empty();
}

bool IsEmptyDocument(const document::Value& v) {
  const auto* document = v.TryAs<document::DocumentRef>();
  return document != nullptr && *document && (*document)->empty();
}

document::Value Prune(const document::Value& data, int depth);

document::Value PruneDocument(const document::DocumentRef& document, int depth) {
  // Keys that received a moved entry; such an entry is not visited again.
  std::unordered_set<std::string> moved_into;
  for (const std::string& key : document->Keys()) {
    // In {"id": 1, "_id": 2} the first entry moves to "_id" and replaces the 2; without this skip
    // the moved value would be walked a second time.
    if (moved_into.contains(key)) continue;
    const document::Value* current = document->Find(key);
    if (current == nullptr) continue;  // replaced by a moved entry and gone
    if (key == "$in" || key == "$nin") {
      // Leaves at once, with later entries untouched. The caller sees the marker and erases its
      // own entry: {"a": {"$in": []}, "b": 1} becomes {"b": 1}.
      if (IsNullOrEmptyArray(*current)) return document::Value(document::kDropBadValueEmptyArray);
      continue;
    }
    // A copy (of the reference): the walk below may change this document if it is cyclic.
    const document::Value value = *current;
    document::Value walked = Prune(value, depth + 1);
    if (walked.IsDropMarker()) {
      document->Erase(key);
      continue;
    }
    // Tested after the walk, so {"$or": [{}]} goes as well: its array is empty by then. The size
    // check guards front().
    if (IsEmptyArray(walked) && !key.empty() && key.front() == '$') {
      document->Erase(key);
      continue;
    }
    std::string converted = ConvertIdentifierKey(key);
    if (converted != key) {
      // Rename comes first because it carries the old value along; the walked one, a new array in
      // the case of arrays, is then written over it.
      document->Rename(key, converted);
      moved_into.insert(converted);
      *document->Find(converted) = std::move(walked);
    } else {
      *document->Find(key) = std::move(walked);
    }
  }
  return document::Value(document);
}

document::Value PruneArray(const document::ArrayRef& array, int depth) {
  auto pruned = std::make_shared<document::Array>();
  pruned->reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    const document::Value element = (*array)[i];
    document::Value walked = Prune(element, depth + 1);
    // The drop marker is not an empty document, so [{"$in": []}] becomes an array holding the
    // marker.
    if (!IsEmptyDocument(walked)) pruned->push_back(std::move(walked));
  }
  return document::Value(std::move(pruned));
}

document::Value Prune(const document::Value& data, int depth) {
  // Depth 200 is still entered and 201 is not, which also ends the walk of a value that contains
  // itself.
  if (depth > kMaxWalkDepth) return data;
  if (const auto* document = data.TryAs<document::DocumentRef>();
      document != nullptr && *document) {
    return PruneDocument(*document, depth);
  }
  if (const auto* array = data.TryAs<document::ArrayRef>(); array != nullptr && *array) {
    return PruneArray(*array, depth);
  }
  return data;
}

void ConvertInPlace(const document::Value& data, int depth) {
  if (depth > kMaxWalkDepth) return;
  if (const auto* document = data.TryAs<document::DocumentRef>();
      document != nullptr && *document) {
    document::Document& doc = **document;
    for (const std::string& key : doc.Keys()) {
      const document::Value* current = doc.Find(key);
      if (current == nullptr) continue;
      const document::Value value = *current;  // the walk below may change doc if it is cyclic
      ConvertInPlace(value, depth + 1);
      if (key == "_id") doc.Rename("_id", "id");
    }
  } else if (const auto* array = data.TryAs<document::ArrayRef>(); array != nullptr && *array) {
    // Holds the array alive in case the walk below replaces the entry it came from.
    const document::ArrayRef keep = *array;
    for (std::size_t i = 0; i < keep->size(); ++i) {
      const document::Value element = (*keep)[i];
      ConvertInPlace(element, depth + 1);
    }
  }
}

}  // namespace

// Results end in "_id", which neither rule matches, so converting a key twice gives the same as
// once.
std::string ConvertIdentifierKey(std::string_view key) {
  if (key == "id") return "_id";
  if (key.size() >= 2 && key.ends_with("Id")) {
    std::string converted(key.substr(0, key.size() - 2));
    converted += "._id";
    return converted;
  }
  return std::string(key);
}

document::Value RemoveEmptyOrNilArray(const document::Value& data) { return Prune(data, 0); }

document::Value ConvertKeyUnderlineID(const document::Value& data) {
  ConvertInPlace(data, 0);
  return data;
}

}  // namespace svc::store
