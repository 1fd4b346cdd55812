// Reading from a collection: FindPipeline (a ready aggregation pipeline into a result holder),
// FindCount (how many documents a pipeline yields) and FindFilter (a QueryOption, counted first
// when it asks for a count). A result holder is the caller's std::vector of typed records (decoded
// by their DecodeBson, see record.h), of DocumentRef or of Value (decoded documents, with "_id"
// renamed "id" at every depth). On success the holder holds exactly the documents read; on any
// failure it is left as it was. Stateless; safe from several threads with distinct holders.
//
// Deadline (see deadline.h): when the context carries one that has already passed, an operation
// fails at once with "context deadline exceeded" and never touches the driver; otherwise every
// aggregation (and the estimated count) is sent maxTimeMS, the milliseconds left, and the server
// ends the work it cannot finish in time with its own error ("operation exceeded time limit"; a
// cursor the server dropped at the limit may come back as "cursor id <n> not found"). Waiting for
// a pooled driver client or for a server is bounded by the client's settings, not by the
// deadline. Without a deadline nothing is limited.
#pragma once

#include <bson/bson.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/base/contextx/context.h"
#include "service/base/errors/result.h"
#include "service/document/bson_convert.h"
#include "service/document/value.h"
#include "service/store/client.h"
#include "service/store/deadline.h"
#include "service/store/pipeline.h"
#include "service/store/query_option.h"
#include "service/store/record.h"
#include "service/store/walk.h"

namespace svc::store {

// Options of an aggregation; unset fields are not sent.
struct AggregateOptions {
  std::optional<bool> AllowDiskUse;
  std::optional<std::string> Hint;  // an index name
  std::optional<std::int32_t> BatchSize;
};

// Element types a result holder may have.
template <class T>
concept ResultElement = DecodableRecord<T> || std::same_as<T, document::DocumentRef> ||
    std::same_as<T, document::Value>;

namespace detail {

// Receives the documents of an aggregation one by one; an error stops it.
class DocumentVisitor {
 public:
  virtual ~DocumentVisitor() = default;
  [[nodiscard]] virtual errors::Error Visit(const bson_t& doc) = 0;
};

// A DocumentVisitor calling a function object.
template <class F>
class FunctionVisitor final : public DocumentVisitor {
 public:
  explicit FunctionVisitor(F f) : f_(std::move(f)) {}
  errors::Error Visit(const bson_t& doc) override { return f_(doc); }

 private:
  F f_;
};

// Aggregates pipeline on the collection with options (later options win field by field), and
// maxTimeMS when ctx has a deadline, and calls visit for each resulting document in order. Stops
// at the first error: the pipeline's encoding, the passed deadline (before a driver client is
// borrowed), the driver's (server refusal, lost connection, time limit), or the one visit returned.
[[nodiscard]] errors::Error Aggregate(const contextx::Context& ctx, const Collection& collection,
                                      const Pipeline& pipeline,
                                      const std::vector<AggregateOptions>& options,
                                      DocumentVisitor& visit);

// Decodes one stored document into a holder element.
template <ResultElement T>
[[nodiscard]] errors::Error DecodeElement(const bson_t& doc, T& out) {
  if constexpr (std::same_as<T, document::DocumentRef> || std::same_as<T, document::Value>) {
    document::DocumentRef document;
    if (errors::Error err = document::DecodeDocument(&doc, &document)) return err;
    out = std::move(document);
    return nullptr;
  } else {
    return DecodeBson(doc, out);
  }
}

// What FindFilter does before reading the data: the pipelines of query (with Col set to the
// collection's name) and, when there is a count pipeline, the count.
struct FilterPlan {
  std::optional<Pipeline> data;  // absent for a count-only query
  std::int64_t count = 0;        // 0 without a count pipeline
};
// Errors: the pipeline building's error unchanged, or "query count err: <text>".
[[nodiscard]] errors::Result<FilterPlan> PlanFilter(const contextx::Context& ctx,
                                                    const Collection& collection,
                                                    const QueryOption& query);

}  // namespace detail

// Runs pipeline with {allowDiskUse: true} and reads every resulting document into result. The
// error is "context deadline exceeded", or the driver's or the decoder's, unchanged.
template <ResultElement T>
[[nodiscard]] errors::Error FindPipeline(const contextx::Context& ctx, const Collection& collection,
                                         std::vector<T>& result, const Pipeline& pipeline) {
  std::vector<T> read;
  detail::FunctionVisitor visitor([&read](const bson_t& doc) -> errors::Error {
    T element{};
    if (errors::Error decode = detail::DecodeElement(doc, element)) return decode;
    read.push_back(std::move(element));
    return nullptr;
  });
  AggregateOptions options;
  options.AllowDiskUse = true;
  if (errors::Error err = detail::Aggregate(ctx, collection, pipeline, {options}, visitor)) {
    return err;
  }
  result = std::move(read);
  if constexpr (std::same_as<T, document::DocumentRef> || std::same_as<T, document::Value>) {
    for (const T& element : result) (void)ConvertKeyUnderlineID(document::Value(element));
  }
  return nullptr;
}

// The number of documents pipeline yields: an empty pipeline is answered by the collection's
// estimated count (options ignored); otherwise a copy of pipeline with {$count: "count"} appended
// is aggregated with options. No matching document gives 0 and no error. The error is
// "context deadline exceeded", or the driver's or the decoder's, unchanged.
[[nodiscard]] errors::Result<std::int64_t> FindCount(
    const contextx::Context& ctx, const Collection& collection, const Pipeline& pipeline,
    const std::vector<AggregateOptions>& options = {});

// The options FindFilter counts with: the index hint "_id_" when no stage of the count pipeline
// holds a key other than "$count"; none otherwise.
[[nodiscard]] std::vector<AggregateOptions> CountOptions(const Pipeline& count_pipeline);

// Runs a query description: builds its pipelines (QueryOptionToPipeline, which may change the
// documents query refers to), counts first when there is a count pipeline, then reads the data
// pipeline, if any, into result. Returns the count (0 without a count pipeline). Errors:
// "context deadline exceeded" (a deadline already passed: nothing is built or read), the pipeline
// building's error unchanged, "query count err: <text>", "query data: <text>" (a deadline that
// passes between the count and the data gives "query data: context deadline exceeded").
// A count-only query leaves result untouched.
template <ResultElement T>
[[nodiscard]] errors::Result<std::int64_t> FindFilter(const contextx::Context& ctx,
                                                      const Collection& collection,
                                                      std::vector<T>& result,
                                                      const QueryOption& query) {
  if (errors::Error err = detail::DeadlineError(ctx)) return err;
  errors::Result<detail::FilterPlan> plan = detail::PlanFilter(ctx, collection, query);
  if (!plan) return plan.error();
  if (plan->data) {
    if (errors::Error err = FindPipeline(ctx, collection, result, *plan->data)) {
      return errors::Plain("query data: " + err->Error());
    }
  }
  return plan->count;
}

}  // namespace svc::store
