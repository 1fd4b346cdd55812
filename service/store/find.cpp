#include "service/store/find.h"

#include <mongoc/mongoc.h>

#include "service/base/text/utf8.h"

namespace svc::store {
namespace detail {
namespace {

struct CursorDeleter {
  void operator()(mongoc_cursor_t* cursor) const { mongoc_cursor_destroy(cursor); }
};

AggregateOptions Merge(const std::vector<AggregateOptions>& options) {
  AggregateOptions merged;
  for (const AggregateOptions& option : options) {
    if (option.AllowDiskUse) merged.AllowDiskUse = option.AllowDiskUse;
    if (option.Hint) merged.Hint = option.Hint;
    if (option.BatchSize) merged.BatchSize = option.BatchSize;
  }
  return merged;
}

void AppendOptions(const AggregateOptions& options, bson_t* out) {
  if (options.AllowDiskUse) BSON_APPEND_BOOL(out, "allowDiskUse", *options.AllowDiskUse);
  if (options.Hint) {
    bson_append_utf8(out, "hint", -1, options.Hint->data(), static_cast<int>(options.Hint->size()));
  }
  if (options.BatchSize) BSON_APPEND_INT32(out, "batchSize", *options.BatchSize);
}

}  // namespace

errors::Error Aggregate(const contextx::Context& ctx, const Collection& collection,
                        const Pipeline& pipeline, const std::vector<AggregateOptions>& options,
                        DocumentVisitor& visit) {
  document::OwnedBson stages;
  if (errors::Error err = document::AppendPipeline(stages.get(), pipeline)) return err;
  AggregateOptions merged = Merge(options);
  if (merged.Hint && !text::IsValidUtf8(*merged.Hint))
    return errors::Plain("index hint is not UTF-8");
  if (errors::Error err = DeadlineError(ctx)) return err;

  CollectionLease lease;
  if (errors::Error err = collection.Acquire(lease)) return err;
  // Measured once a driver client is at hand: waiting for one may have used up some of the time.
  errors::Result<std::optional<std::int64_t>> max_time_ms = MaxTimeMS(ctx);
  if (!max_time_ms) return max_time_ms.error();
  document::OwnedBson opts;
  AppendOptions(merged, opts.get());
  if (*max_time_ms) BSON_APPEND_INT64(opts.get(), "maxTimeMS", **max_time_ms);
  std::unique_ptr<mongoc_cursor_t, CursorDeleter> cursor(mongoc_collection_aggregate(
      lease.get(), MONGOC_QUERY_NONE, stages.get(), opts.get(), /*read_prefs=*/nullptr));
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    // An early return destroys the cursor, which also ends it on the server.
    if (errors::Error err = visit.Visit(*doc)) return err;
  }
  bson_error_t error{};
  if (mongoc_cursor_error(cursor.get(), &error)) return DriverError(error);
  return nullptr;
}

}  // namespace detail

std::vector<AggregateOptions> CountOptions(const Pipeline& count_pipeline) {
  for (const document::OrderedDocument& stage : count_pipeline) {
    for (const auto& [key, value] : stage) {
      if (key != "$count") return {};
    }
  }
  AggregateOptions hinted;
  hinted.Hint = "_id_";
  return {hinted};
}

errors::Result<std::int64_t> FindCount(const contextx::Context& ctx, const Collection& collection,
                                       const Pipeline& pipeline,
                                       const std::vector<AggregateOptions>& options) {
  if (pipeline.empty()) {
    if (errors::Error err = detail::DeadlineError(ctx)) return err;
    CollectionLease lease;
    if (errors::Error err = collection.Acquire(lease)) return err;
    errors::Result<std::optional<std::int64_t>> max_time_ms = detail::MaxTimeMS(ctx);
    if (!max_time_ms) return max_time_ms.error();
    document::OwnedBson opts;
    if (*max_time_ms) BSON_APPEND_INT64(opts.get(), "maxTimeMS", **max_time_ms);
    document::OwnedBson reply;
    bson_error_t error{};
    const std::int64_t count = mongoc_collection_estimated_document_count(
        lease.get(), opts.get(), /*read_prefs=*/nullptr, reply.get(), &error);
    if (count < 0) return DriverError(error);
    return count;
  }

  Pipeline counting = pipeline;
  counting.push_back(document::MakeOrdered({{"$count", "count"}}));
  std::optional<std::int64_t> count;
  detail::FunctionVisitor visitor([&count](const bson_t& doc) -> errors::Error {
    if (count) return nullptr;  // the first document with a count gives the result
    QueryCount decoded;
    if (errors::Error decode = DecodeBson(doc, decoded)) return decode;
    count = decoded.Count;
    return nullptr;
  });
  if (errors::Error err = detail::Aggregate(ctx, collection, counting, options, visitor)) {
    return err;
  }
  return count.value_or(0);
}

namespace detail {

errors::Result<FilterPlan> PlanFilter(const contextx::Context& ctx, const Collection& collection,
                                      const QueryOption& query) {
  QueryOption copy = query;
  copy.Col = collection.Name();
  errors::Result<Pipelines> pipelines = QueryOptionToPipeline(std::move(copy));
  if (!pipelines) return pipelines.error();
  FilterPlan plan{std::move(pipelines->data), 0};
  if (pipelines->count) {
    errors::Result<std::int64_t> counted =
        FindCount(ctx, collection, *pipelines->count, CountOptions(*pipelines->count));
    if (!counted) return errors::Plain("query count err: " + counted.error()->Error());
    plan.count = *counted;
  }
  return plan;
}

}  // namespace detail

}  // namespace svc::store
