// QueryOption: the generic description of a list query on one collection, built in memory by
// callers and turned into an aggregation pipeline by QueryOptionToPipeline. The record is a value;
// the documents and arrays it refers to are shared with the caller and changed in place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/document/value.h"

namespace svc::store {

// An aggregation pipeline: stages in order, each an ordered document with exactly one entry
// (the stage operator and its value).
using Pipeline = std::vector<document::OrderedDocument>;

struct QueryOption {
  // A "$limit" stage when present and not negative (0 included).
  std::optional<std::int64_t> Limit;
  // A "$skip" stage when present and not negative (0 included).
  std::optional<std::int64_t> Skip;
  // The "$sort" stage's value (field name to direction) when not empty; kept in insertion order.
  std::vector<std::pair<std::string, std::int64_t>> Sort;
  // Conditions plus the dialect keys "$lookup", "$lookups", "$unwinds"; null = absent. Changed in
  // place.
  document::DocumentRef Filter;
  // True: a count pipeline is produced as well.
  std::optional<bool> WithCount;
  // True: only a count pipeline is produced (wins over WithCount).
  std::optional<bool> WithoutBody;
  // Projection entries merged into the "$project" stage; null = absent.
  document::DocumentRef Project;
  // Accumulator entries of the "$group" stage; null = absent. Changed in place.
  document::DocumentRef GroupFields;
  // The group key (the "$group" stage's "_id"); null = absent.
  document::DocumentRef GroupBy;
  // True: QueryLookupList becomes "$lookup" stages.
  std::optional<bool> HasForeignKey;
  // Each element is the value of one "$lookup" stage; null = absent.
  document::ArrayRef QueryLookupList;
  // With HasForeignKey: true puts the filter stages before the QueryLookupList lookups, false
  // after; absent puts the filter stages first.
  std::optional<bool> SortFirst;
  // A ready pipeline, used unchanged when present; null = absent.
  std::shared_ptr<::svc::store::Pipeline> Pipeline;
  // The name of the collection being queried.
  std::string Col;
};

}  // namespace svc::store
