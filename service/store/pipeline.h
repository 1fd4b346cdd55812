// QueryOptionToPipeline: turns a QueryOption into an aggregation pipeline and an optional count
// pipeline. It changes the option's documents in place (Filter, GroupFields, the lookup list's
// projection documents), so one QueryOption must not be converted by two threads at once.
// Failure: the error alone; changes already made to the caller's maps stay.
#pragma once

#include <optional>

#include "service/base/errors/result.h"
#include "service/store/query_option.h"

namespace svc::store {

// The error texts of QueryOptionToPipeline.
inline constexpr char kErrLookupsFormat[] = "$lookups的值数据格式不正确";
inline constexpr char kErrLookupsProjectFormat[] = "%s的关联查询时内部project格式错误，不是Map";

// The pipelines of one query.
struct Pipelines {
  std::optional<Pipeline> data;   // the data pipeline; absent for count-only queries
  std::optional<Pipeline> count;  // present when a count was asked for
};

// Builds the pipelines of query (see query_option.h for the fields):
//   [filter stages and QueryLookupList lookups] [$group and the lookups after the group element]
//   [$sort] [$skip] [$limit] [lookup list lookups] [$project] [$unwind...]
// A present query.Pipeline is returned unchanged. Errors: "$lookups" holding something other than
// an array (or, with grouping, a list whose first element is not a document) gives
// kErrLookupsFormat (with a stack); a "$project" element of the lookup list that is not a document
// gives kErrLookupsProjectFormat with "$lookups" for %s.
[[nodiscard]] errors::Result<Pipelines> QueryOptionToPipeline(QueryOption query);

}  // namespace svc::store
