/*
 * Turns a QueryOption into the ordered stages of a MongoDB aggregation, appended to one pipeline
 * from top to bottom. Grouping is first written into the filter's "$lookups" list and read back
 * from there to make the "$group" stage, so the order of these steps matters. "$unwind" stages are
 * collected aside until the end, and the count pipeline branches off as a copy before paging.
 * Documents are held by reference, so edits to the filter, group or projection reach the caller's
 * option.
 */
#include "service/store/pipeline.h"

#include <string>
#include <utility>
#include <vector>

#include "service/store/walk.h"

namespace svc::store {

namespace {

constexpr std::string_view kLookups = "$lookups";

// Makes an ordered document with the operator as its single key, the form the server demands of a
// stage.
document::OrderedDocument Stage(std::string op, document::Value value) {
  document::OrderedDocument stage;
  stage.emplace_back(std::move(op), std::move(value));
  return stage;
}

// The unordered document that value holds, or null.
document::DocumentRef DocumentOf(const document::Value* value) {
  if (value == nullptr) return nullptr;
  // TryAs gives null when the value holds another type; a held reference that is itself null also
  // ends as null.
  const auto* document = value->TryAs<document::DocumentRef>();
  return document != nullptr ? *document : nullptr;
}

// The field name of a top-level filter key: the identifier key conversion, except for the keys
// that name stored fields of their own.
std::string FilterFieldName(const std::string& key, const std::string& collection) {
  // These keys are kept as they are: "flowId" stays so on flow_job but becomes "flow._id"
  // elsewhere. Nested keys do not come through here.
  if (key == "requestId" || key == "value.bpmnProcessId" ||
      (key == "flowId" && collection == "flow_job")) {
    return key;
  }
  return ConvertIdentifierKey(key);
}

// Puts the group element into Filter["$lookups"]. Fails only for a list whose first element is
// not a document (the place of the group element is decided by that element).
errors::Error InsertGroupElement(document::Document& filter, const document::DocumentRef& group_map,
                                 const document::DocumentRef& project_map) {
  document::Value group_element(document::MakeDocument({{"$group", group_map}}));
  // A "$lookups" that is not an array counts as absent here and is replaced below.
  const document::Value* lookups = filter.Find(kLookups);
  const document::ArrayRef list =
      lookups != nullptr && lookups->IsArray() ? lookups->AsArray() : nullptr;
  auto updated = std::make_shared<document::Array>();
  if (list == nullptr) {
    // The projection goes before the group element because whatever follows that element is turned
    // into a "$lookup" stage.
    if (!project_map->empty())
      updated->push_back(document::MakeDocument({{"$project", project_map}}));
    updated->push_back(group_element);
  } else if (list->empty()) {
    updated->push_back(group_element);
  } else {
    document::DocumentRef first = DocumentOf(&list->front());
    if (first == nullptr) return errors::New(kErrLookupsFormat);
    // The group fields are added to the existing projection itself, since that document later
    // replaces project_map: {p: 1} with group field n becomes {p: 1, n: 1}.
    if (document::DocumentRef projection = DocumentOf(first->Find("$project"))) {
      for (const auto& entry : *project_map) projection->Set(entry.key, 1);
      updated->push_back(list->front());
      updated->push_back(group_element);
      updated->insert(updated->end(), list->begin() + 1, list->end());
    } else {
      // In front of the old elements, so that they are looked up after grouping.
      updated->push_back(group_element);
      updated->insert(updated->end(), list->begin(), list->end());
    }
  }
  filter.Set(std::string(kLookups), document::Value(std::move(updated)));
  return nullptr;
}

// The stages made from the entries of filter (in its visiting order); "$unwind" stages go to
// unwind_stages.
void AppendFilterStages(document::Document& filter, const std::string& collection,
                        Pipeline& pipeline, Pipeline& unwind_stages) {
  // Goes by keys and not by entries, because entries are erased on the way.
  for (const std::string& key : filter.Keys()) {
    const document::Value* found = filter.Find(key);
    if (found == nullptr) continue;
    const document::Value value = *found;
    if (key == "$lookup") {
      pipeline.push_back(Stage("$lookup", value));
      continue;
    }
    if (key == kLookups) continue;
    if (const document::DocumentRef document = DocumentOf(&value);
        document != nullptr && document->empty()) {
      // An empty document sets no condition and also leaves the caller's filter. An empty array is
      // not a document and goes on to be matched.
      filter.Erase(key);
      continue;
    }
    std::string field = FilterFieldName(key, collection);
    document::Value pruned = RemoveEmptyOrNilArray(value);
    const document::ArrayRef* array = pruned.TryAs<document::ArrayRef>();
    // Pruning can empty such a list, and the server refuses these operators with an empty array.
    if ((field == "$or" || field == "$and" || field == "$nor") && array != nullptr &&
        (*array)->empty()) {
      continue;
    }
    if (field == "$unwinds") {
      if (array != nullptr) {
        for (const document::Value& path : **array) unwind_stages.push_back(Stage("$unwind", path));
      }
      continue;
    }
    // One stage for each key; consecutive "$match" stages must all hold, so together they act as
    // one combined condition.
    pipeline.push_back(
        Stage("$match", document::MakeDocument({{std::move(field), std::move(pruned)}})));
  }
}

void AppendForeignLookups(const document::ArrayRef& lookups, Pipeline& pipeline) {
  if (!lookups) return;
  for (const document::Value& element : *lookups) pipeline.push_back(Stage("$lookup", element));
}

}  // namespace

errors::Result<Pipelines> QueryOptionToPipeline(QueryOption query) {
  if (query.Pipeline) return Pipelines{*query.Pipeline, std::nullopt};

  Pipeline pipeline;
  Pipeline unwind_stages;
  document::DocumentRef project_map = document::MakeDocument();

  // The group document.
  document::DocumentRef group_map;
  if (query.GroupFields) {
    group_map = query.GroupFields;
    // Runs before "_id" is set, so the group key does not enter the projection.
    for (const auto& entry : *group_map) project_map->Set(entry.key, 1);
  } else {
    group_map = document::MakeDocument();
  }
  if (query.GroupBy) {
    group_map->Set("_id", query.GroupBy);
  } else if (query.GroupFields && !query.GroupFields->empty()) {
    // "$group" demands an "_id"; null puts all documents into one group.
    group_map->Set("_id", nullptr);
  }
  group_map->Erase("id");

  document::Document* filter = query.Filter.get();
  // The group element travels inside the filter, so without a Filter no "$group" stage is made.
  if (filter != nullptr && !group_map->empty()) {
    if (errors::Error err = InsertGroupElement(*filter, group_map, project_map)) return err;
  }

  // Filter stages and the foreign lookups; without SortFirst the filter stages go first.
  const bool foreign = query.HasForeignKey.value_or(false);
  const bool lookups_first = foreign && query.SortFirst.has_value() && !*query.SortFirst;
  if (lookups_first) AppendForeignLookups(query.QueryLookupList, pipeline);
  if (filter != nullptr) AppendFilterStages(*filter, query.Col, pipeline, unwind_stages);
  if (foreign && !lookups_first) AppendForeignLookups(query.QueryLookupList, pipeline);

  // The lookup list must be an array; its group element makes the "$group" stage, and the
  // elements after it are looked up right after grouping.
  document::ArrayRef lookup_list;
  if (filter != nullptr) {
    if (const document::Value* lookups = filter->Find(kLookups)) {
      // Reached without grouping only, as InsertGroupElement leaves an array. A key present with
      // null fails too.
      if (!lookups->IsArray()) {
        return errors::New(kErrLookupsFormat);
      }
      lookup_list = lookups->AsArray();
    }
  }
  if (lookup_list) {
    bool after_group = false;
    for (const document::Value& element : *lookup_list) {
      // Tested before the search for "$group", so that the group element itself is not looked up:
      // [a, group, b] gives "$group", then the lookup of b.
      if (after_group) pipeline.push_back(Stage("$lookup", element));
      document::DocumentRef document = DocumentOf(&element);
      if (const document::Value* group = document ? document->Find("$group") : nullptr) {
        pipeline.push_back(Stage("$group", *group));
        after_group = true;
      }
    }
  }

  std::optional<Pipeline> count_pipeline;
  // Copied before sorting and paging, so it covers the whole match and later stages do not reach
  // it.
  if (query.WithCount.value_or(false)) count_pipeline = pipeline;

  // Paging.
  if (!query.Sort.empty()) {
    // Ordered, because the first field takes precedence in sorting.
    document::OrderedDocument sort;
    for (const auto& [field, direction] : query.Sort) sort.emplace_back(field, direction);
    pipeline.push_back(Stage("$sort", std::move(sort)));
  }
  // 0 still makes a stage; a negative number does not. Skipping has to come before limiting: Skip
  // 5 and Limit 2 give the sixth and seventh documents, the reverse order none.
  if (query.Skip && *query.Skip >= 0) pipeline.push_back(Stage("$skip", *query.Skip));
  if (query.Limit && *query.Limit >= 0) pipeline.push_back(Stage("$limit", *query.Limit));

  if (query.WithoutBody.value_or(false)) {
    return Pipelines{std::nullopt, std::move(pipeline)};
  }

  // Lookups of the lookup list after the page; its (last) projection element is the projection.
  if (lookup_list) {
    for (const document::Value& element : *lookup_list) {
      document::DocumentRef document = DocumentOf(&element);
      // Elements that are not documents are passed over here, unlike in the walk after the group
      // element.
      if (document == nullptr || document->Contains("$group")) continue;
      if (const document::Value* projection = document->Find("$project")) {
        document::DocumentRef projection_document = DocumentOf(projection);
        if (projection_document == nullptr) {
          std::string text(kErrLookupsProjectFormat);
          text.replace(text.find("%s"), 2, kLookups);
          return errors::Plain(std::move(text));
        }
        // Replaces the projection gathered so far and does not merge with it, so the last such
        // element wins.
        project_map = projection_document;
        continue;
      }
      pipeline.push_back(Stage("$lookup", element));
    }
  }

  if (query.Project) {
    // Writes into the lookup list's own projection document when one was chosen above.
    for (const auto& entry : *query.Project) project_map->Set(entry.key, entry.value);
  }
  if (!project_map->empty()) pipeline.push_back(Stage("$project", project_map));

  pipeline.insert(pipeline.end(), unwind_stages.begin(), unwind_stages.end());
  return Pipelines{std::move(pipeline), std::move(count_pipeline)};
}

}  // namespace svc::store
