/*
 * Writes the answer bodies as JSON through the given writer; a StatusResult hands its word to the
 * StatusText overload, which writes it as a bare string.
 */
#include "service/web/response/schema.h"

#include "service/json/json.h"

namespace svc::response {

void WriteJSON(json::Writer& w, const ErrorItem& v) {
  w.BeginObject();
  w.Key("code");
  json::Encode(w, v.Code);
  w.Key("message");
  json::Encode(w, v.Message);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const StatusText& v) { w.String(v.String()); }

void WriteJSON(json::Writer& w, const StatusResult& v) {
  w.BeginObject();
  w.Key("status");
  WriteJSON(w, v.Status);
  w.EndObject();
}

}  // namespace svc::response
