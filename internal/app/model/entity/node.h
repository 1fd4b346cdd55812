// A node document reduced to what the name refresh needs: its identifier (stored "_id") and its
// name (stored "name"). Decoding follows the client's text rules: an ObjectId reads as 24 hex
// digits, missing or null as empty text, any other type fails the whole read.
#pragma once

#include <bson/bson.h>

#include <string>

#include "service/base/errors/error.h"
#include "service/json/writer.h"

namespace app::entity {

struct Node {
  std::string ID;    // stored "_id", JSON "id" (left out when empty)
  std::string Name;  // stored "name", JSON "name" (left out when empty)
};

[[nodiscard]] svc::errors::Error DecodeBson(const bson_t& doc, Node& out);
[[nodiscard]] svc::errors::Error EncodeBson(const Node& node, bson_t* out);
void WriteJSON(svc::json::Writer& w, const Node& node);

}  // namespace app::entity
