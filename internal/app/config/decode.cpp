/*
 * Copies a parsed tree into Config key by key, using the lower-case names the parsers produce. The
 * records share one FieldErrors, so a field that fails does not stop the ones after it, and the
 * errors come out together at the end. Ranges are not checked here: a Width of -1 decodes without
 * error.
 */
#include "internal/app/config/decode.h"

#include "service/config/decode.h"

namespace app::config {

void Decode(svc::config::Record r, RefreshOptions& out) {
  r.Field("lease", out.Lease);
  r.Field("batch", out.Batch);
  r.Field("width", out.Width);
}

void Decode(svc::config::Record r, HealthOptions& out) { r.Field("path", out.Path); }

svc::errors::Error Decode(const svc::config::Table& tree, Config& out) {
  svc::config::FieldErrors errors;
  svc::config::Record top(tree, errors);
  top.Field("runmode", out.RunMode);
  top.Field("printconfig", out.PrintConfig);
  top.Field("swagger", out.Swagger);
  top.Nested("mongo", out.Mongo);
  top.Nested("log", out.Log);
  top.Field("db", out.DB);
  top.Field("refreshinterval", out.RefreshInterval);
  top.Nested("refresh", out.Refresh);
  top.Nested("http", out.HTTP);
  top.Nested("cors", out.CORS);
  top.Nested("gzip", out.GZIP);
  top.Nested("metrics", out.Metrics);
  top.Nested("health", out.Health);
  top.Nested("ratelimiter", out.RateLimiter);
  top.Nested("jwtauth", out.JWTAuth);
  top.Field("coreaddress", out.CoreAddress);
  // Has to stay last, since it takes the collected errors away; with none collected the result is
  // null.
  return svc::config::DecodeError(std::move(errors));
}

}  // namespace app::config
