#include "service/config/config.h"

#include "service/json/json.h"

namespace svc::config {

std::string MaskAddrPassword(std::string_view addr) {
  const std::size_t scheme = addr.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The last "@" ends the user information: a raw "@" inside a password then stays masked.
  const std::size_t at = addr.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(addr);
  const std::size_t colon = addr.substr(start, at - start).find(':');
  if (colon == std::string_view::npos) return std::string(addr);
  std::string masked(addr.substr(0, start + colon + 1));
  masked += kSecretMask;
  masked += addr.substr(at);
  return masked;
}

void WriteJSON(json::Writer& w, const Mongo& v) {
  w.BeginObject();
  w.Key("Addr");
  w.String(MaskAddrPassword(v.Addr));
  w.Key("DBName");
  w.String(v.DBName);
  w.Key("PoolSize");
  w.Uint(v.PoolSize);
  w.Key("HeartbeatInterval");
  w.Uint(v.HeartbeatInterval);
  w.Key("MaxConnIdleTime");
  w.Uint(v.MaxConnIdleTime);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Log& v) {
  w.BeginObject();
  w.Key("Level");
  w.Int(v.Level);
  w.Key("Format");
  w.String(v.Format);
  w.Key("Output");
  w.String(v.Output);
  w.Key("OutputFile");
  w.String(v.OutputFile);
  w.Key("MaxAge");
  w.Int(v.MaxAge);
  w.Key("RotationTime");
  w.Int(v.RotationTime);
  w.Key("RotationSize");
  w.Int(v.RotationSize);
  w.Key("RotationCount");
  w.Uint(v.RotationCount);
  w.Key("EnableHook");
  w.Bool(v.EnableHook);
  w.Key("HookLevels");
  json::Encode(w, v.HookLevels);
  w.Key("Hook");
  w.String(v.Hook);
  w.Key("HookMaxThread");
  w.Int(v.HookMaxThread);
  w.Key("HookMaxBuffer");
  w.Int(v.HookMaxBuffer);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const HTTP& v) {
  w.BeginObject();
  w.Key("Host");
  w.String(v.Host);
  w.Key("Port");
  w.Int(v.Port);
  w.Key("CertFile");
  w.String(v.CertFile);
  w.Key("KeyFile");
  w.String(v.KeyFile);
  w.Key("ShutdownTimeout");
  w.Int(v.ShutdownTimeout);
  w.Key("MaxContentLength");
  w.Int(v.MaxContentLength);
  w.Key("MaxLoggerLength");
  w.Int(v.MaxLoggerLength);
  // Durations in nanoseconds, as RefreshInterval.
  w.Key("ReadHeaderTimeout");
  w.Int(v.ReadHeaderTimeout.count());
  w.Key("ReadTimeout");
  w.Int(v.ReadTimeout.count());
  w.Key("WriteTimeout");
  w.Int(v.WriteTimeout.count());
  w.Key("IdleTimeout");
  w.Int(v.IdleTimeout.count());
  w.Key("TLSHandshakeTimeout");
  w.Int(v.TLSHandshakeTimeout.count());
  w.Key("MaxConns");
  w.Int(v.MaxConns);
  w.Key("UpstreamConnectTimeout");
  w.Int(v.UpstreamConnectTimeout.count());
  w.Key("UpstreamResponseHeaderTimeout");
  w.Int(v.UpstreamResponseHeaderTimeout.count());
  w.EndObject();
}

void WriteJSON(json::Writer& w, const CORS& v) {
  w.BeginObject();
  w.Key("Enable");
  w.Bool(v.Enable);
  w.Key("AllowOrigins");
  json::Encode(w, v.AllowOrigins);
  w.Key("AllowMethods");
  json::Encode(w, v.AllowMethods);
  w.Key("AllowHeaders");
  json::Encode(w, v.AllowHeaders);
  w.Key("AllowCredentials");
  w.Bool(v.AllowCredentials);
  w.Key("MaxAge");
  w.Int(v.MaxAge);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Metrics& v) {
  w.BeginObject();
  w.Key("Enable");
  w.Bool(v.Enable);
  w.Key("Path");
  w.String(v.Path);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const GZIP& v) {
  w.BeginObject();
  w.Key("Enable");
  w.Bool(v.Enable);
  w.Key("ExcludedExtentions");
  json::Encode(w, v.ExcludedExtentions);
  w.Key("ExcludedPaths");
  json::Encode(w, v.ExcludedPaths);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const RateLimiter& v) {
  w.BeginObject();
  w.Key("Enable");
  w.Bool(v.Enable);
  w.Key("Count");
  w.Int(v.Count);
  w.Key("RedisDB");
  w.Int(v.RedisDB);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const JWTAuth& v) {
  w.BeginObject();
  w.Key("Enable");
  w.Bool(v.Enable);
  w.Key("SigningMethod");
  w.String(v.SigningMethod);
  w.Key("SigningKey");
  w.String(v.SigningKey.empty() ? std::string_view() : kSecretMask);
  w.Key("Expired");
  w.Int(v.Expired);
  w.Key("Store");
  w.String(v.Store);
  w.Key("FilePath");
  w.String(v.FilePath);
  w.Key("RedisDB");
  w.Int(v.RedisDB);
  w.Key("RedisPrefix");
  w.String(v.RedisPrefix);
  w.EndObject();
}

}  // namespace svc::config
