/*
 * Converts a node between its BSON document, the struct and JSON; both writers leave out empty
 * fields, so a missing name is not turned into an empty one.
 */
#include "internal/app/model/entity/node.h"

#include "service/store/record.h"

namespace app::entity {

svc::errors::Error DecodeBson(const bson_t& doc, Node& out) {
  // Filled apart and moved into `out` only once both reads succeed, so a failed read leaves the
  // caller's node unchanged.
  Node node;
  if (auto err = svc::store::ReadText(doc, "_id", node.ID)) return err;
  if (auto err = svc::store::ReadText(doc, "name", node.Name)) return err;
  out = std::move(node);
  return nullptr;
}

svc::errors::Error EncodeBson(const Node& node, bson_t* out) {
  if (!node.ID.empty()) {
    if (auto err = svc::store::AppendText(out, "_id", node.ID)) return err;
  }
  if (!node.Name.empty()) {
    if (auto err = svc::store::AppendText(out, "name", node.Name)) return err;
  }
  return nullptr;
}

void WriteJSON(svc::json::Writer& w, const Node& node) {
  w.BeginObject();
  if (!node.ID.empty()) {
    w.Key("id");
    w.String(node.ID);
  }
  if (!node.Name.empty()) {
    w.Key("name");
    w.String(node.Name);
  }
  w.EndObject();
}

}  // namespace app::entity
