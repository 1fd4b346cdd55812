// The nested configuration records shared by the platform's services: plain structs whose fields
// start at their zero values (no defaults), except the bounds of the HTTP record. Values are
// filled once by the service's loader and only read afterwards, so concurrent reads need no lock.
// Beside each struct, its one field table (Fields, see fields.h) drives both the decoding of a
// file (decode.h) and the printout (WriteJSON).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/fields.h"
#include "service/json/writer.h"

namespace svc::config {

// A list of text that may be absent (absent prints as null, present-but-empty as []).
using TextList = std::optional<std::vector<std::string>>;

// A named text type; this service gives its values no meaning.
using LogHook = std::string;

// Document store connection.
struct Mongo {
  std::string Addr;                     // connection string
  std::string DBName;                   // carried; not read by this service
  std::uint64_t PoolSize = 0;           // largest number of pooled connections
  std::uint16_t HeartbeatInterval = 0;  // seconds
  std::uint16_t MaxConnIdleTime = 0;    // seconds
};
constexpr auto Fields(std::type_identity<Mongo>) {
  return std::tuple{Field{"Addr", &Mongo::Addr, Printed::kAddrPasswordMasked},
                    Field{"DBName", &Mongo::DBName}, Field{"PoolSize", &Mongo::PoolSize},
                    Field{"HeartbeatInterval", &Mongo::HeartbeatInterval},
                    Field{"MaxConnIdleTime", &Mongo::MaxConnIdleTime}};
}

// Logger set-up.
struct Log {
  int Level = 0;                    // severity threshold
  std::string Format;               // log line format
  std::string Output;               // "stdout", "stderr" or "file"
  std::string OutputFile;           // base path of the log file
  int MaxAge = 0;                   // minutes
  int RotationTime = 0;             // minutes
  std::int64_t RotationSize = 0;    // rotation size threshold
  std::uint32_t RotationCount = 0;  // number of rotated files kept
  bool EnableHook = false;          // carried; not used by this service
  TextList HookLevels;              // carried; not used by this service
  LogHook Hook;                     // carried; not used by this service
  int HookMaxThread = 0;            // carried; not used by this service
  int HookMaxBuffer = 0;            // carried; not used by this service
};
constexpr auto Fields(std::type_identity<Log>) {
  return std::tuple{Field{"Level", &Log::Level},
                    Field{"Format", &Log::Format},
                    Field{"Output", &Log::Output},
                    Field{"OutputFile", &Log::OutputFile},
                    Field{"MaxAge", &Log::MaxAge},
                    Field{"RotationTime", &Log::RotationTime},
                    Field{"RotationSize", &Log::RotationSize},
                    Field{"RotationCount", &Log::RotationCount},
                    Field{"EnableHook", &Log::EnableHook},
                    Field{"HookLevels", &Log::HookLevels},
                    Field{"Hook", &Log::Hook},
                    Field{"HookMaxThread", &Log::HookMaxThread},
                    Field{"HookMaxBuffer", &Log::HookMaxBuffer}};
}

// HTTP listener.
struct HTTP {
  std::string Host;                   // listen host; empty means every interface
  int Port = 0;                       // listen port
  std::string CertFile;               // path of the TLS certificate
  std::string KeyFile;                // path of the TLS private key
  int ShutdownTimeout = 0;            // seconds
  std::int64_t MaxContentLength = 0;  // carried; not used by this service
  int MaxLoggerLength = 0;  // largest body length (bytes) the request log records; absent = 0

  // Bounds on what clients and the upstream may hold. Absent keys keep these defaults; a
  // duration of 0 turns its bound off.
  std::chrono::nanoseconds ReadHeaderTimeout{std::chrono::seconds(10)};  // accept or first byte
                                                                         // to the header's end
  std::chrono::nanoseconds ReadTimeout{std::chrono::seconds(30)};   // between request body pieces
  std::chrono::nanoseconds WriteTimeout{std::chrono::seconds(30)};  // for one answer write
  std::chrono::nanoseconds IdleTimeout{std::chrono::seconds(60)};   // keep-alive between requests
  std::chrono::nanoseconds TLSHandshakeTimeout{std::chrono::seconds(10)};
  int MaxConns = 0;  // open connections at most; 0: half the open-file limit, less 32
  std::chrono::nanoseconds UpstreamConnectTimeout{std::chrono::seconds(30)};  // forwards: connect
  std::chrono::nanoseconds UpstreamResponseHeaderTimeout{0};  // forwards: sent to answer head
};
constexpr auto Fields(std::type_identity<HTTP>) {
  return std::tuple{Field{"Host", &HTTP::Host},
                    Field{"Port", &HTTP::Port},
                    Field{"CertFile", &HTTP::CertFile},
                    Field{"KeyFile", &HTTP::KeyFile},
                    Field{"ShutdownTimeout", &HTTP::ShutdownTimeout},
                    Field{"MaxContentLength", &HTTP::MaxContentLength},
                    Field{"MaxLoggerLength", &HTTP::MaxLoggerLength},
                    Field{"ReadHeaderTimeout", &HTTP::ReadHeaderTimeout},
                    Field{"ReadTimeout", &HTTP::ReadTimeout},
                    Field{"WriteTimeout", &HTTP::WriteTimeout},
                    Field{"IdleTimeout", &HTTP::IdleTimeout},
                    Field{"TLSHandshakeTimeout", &HTTP::TLSHandshakeTimeout},
                    Field{"MaxConns", &HTTP::MaxConns},
                    Field{"UpstreamConnectTimeout", &HTTP::UpstreamConnectTimeout},
                    Field{"UpstreamResponseHeaderTimeout", &HTTP::UpstreamResponseHeaderTimeout}};
}

// Cross-origin handling.
struct CORS {
  bool Enable = false;            // install the CORS handler
  TextList AllowOrigins;          // allowed origins
  TextList AllowMethods;          // allowed methods
  TextList AllowHeaders;          // allowed request headers
  bool AllowCredentials = false;  // allow credentials
  int MaxAge = 0;                 // seconds a preflight answer may be cached
};
constexpr auto Fields(std::type_identity<CORS>) {
  return std::tuple{Field{"Enable", &CORS::Enable},
                    Field{"AllowOrigins", &CORS::AllowOrigins},
                    Field{"AllowMethods", &CORS::AllowMethods},
                    Field{"AllowHeaders", &CORS::AllowHeaders},
                    Field{"AllowCredentials", &CORS::AllowCredentials},
                    Field{"MaxAge", &CORS::MaxAge}};
}

// Response compression. "Extentions" is the field's (and the file key's) real spelling.
struct GZIP {
  bool Enable = false;          // install response compression
  TextList ExcludedExtentions;  // path extensions never compressed
  TextList ExcludedPaths;       // path prefixes never compressed
};
constexpr auto Fields(std::type_identity<GZIP>) {
  return std::tuple{Field{"Enable", &GZIP::Enable},
                    Field{"ExcludedExtentions", &GZIP::ExcludedExtentions},
                    Field{"ExcludedPaths", &GZIP::ExcludedPaths}};
}

struct Metrics {
  bool Enable = false;  // serve the metrics in the Prometheus text format
  std::string Path;     // where they are served; empty means "/metrics"
};
constexpr auto Fields(std::type_identity<Metrics>) {
  return std::tuple{Field{"Enable", &Metrics::Enable}, Field{"Path", &Metrics::Path}};
}

// Carried and printed; not used by this service.
struct RateLimiter {
  bool Enable = false;
  int Count = 0;
  int RedisDB = 0;
};
constexpr auto Fields(std::type_identity<RateLimiter>) {
  return std::tuple{Field{"Enable", &RateLimiter::Enable}, Field{"Count", &RateLimiter::Count},
                    Field{"RedisDB", &RateLimiter::RedisDB}};
}

// Carried and printed; not used by this service.
struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  int Expired = 0;
  std::string Store;
  std::string FilePath;
  int RedisDB = 0;
  std::string RedisPrefix;
};
constexpr auto Fields(std::type_identity<JWTAuth>) {
  return std::tuple{Field{"Enable", &JWTAuth::Enable},
                    Field{"SigningMethod", &JWTAuth::SigningMethod},
                    Field{"SigningKey", &JWTAuth::SigningKey, Printed::kSecretMasked},
                    Field{"Expired", &JWTAuth::Expired},
                    Field{"Store", &JWTAuth::Store},
                    Field{"FilePath", &JWTAuth::FilePath},
                    Field{"RedisDB", &JWTAuth::RedisDB},
                    Field{"RedisPrefix", &JWTAuth::RedisPrefix}};
}

// The connection string with the password of its user information replaced by "***"
// ("mongodb://user:***@host/db"). Text without a password comes back unchanged. When the end of
// the user information is ambiguous, more is masked rather than less.
[[nodiscard]] std::string MaskAddrPassword(std::string_view addr);

// The mask written in place of a secret.
inline constexpr std::string_view kSecretMask = "***";

// The printout of a record with a field table (found by argument-dependent lookup, so by
// json::Encode; a namespace with records of its own takes it in with a using-declaration): one
// object, the names as keys in table order, durations as integer nanoseconds, an absent list as
// null, text as the table marks it (Printed).
template <HasFields R>
void WriteJSON(json::Writer& w, const R& record) {
  w.BeginObject();
  ForEachField<R>([&](const auto& field) {
    const auto& value = record.*field.member;
    const Printed printed = field.printed;
    using T = std::remove_cvref_t<decltype(value)>;
    w.Key(field.name);
    if constexpr (std::is_same_v<T, std::string>) {
      if (printed == Printed::kAddrPasswordMasked) {
        w.String(MaskAddrPassword(value));
      } else if (printed == Printed::kSecretMasked && !value.empty()) {
        w.String(kSecretMask);
      } else {
        w.String(value);
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      w.Bool(value);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      w.Int(value.count());
    } else if constexpr (std::is_same_v<T, TextList>) {
      if (!value) {
        w.Null();
        return;
      }
      w.BeginArray();
      for (const std::string& item : *value) w.String(item);
      w.EndArray();
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      w.Int(value);
    } else if constexpr (std::is_integral_v<T>) {
      w.Uint(value);
    } else {
      WriteJSON(w, value);  // a nested record
    }
  });
  w.EndObject();
}

}  // namespace svc::config
