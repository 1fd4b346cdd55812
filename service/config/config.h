// The nested configuration records shared by the platform's services: plain structs whose fields
// start at their zero values (no defaults), except the bounds of the HTTP record. Values are filled once by the service's loader and only
// read afterwards, so concurrent reads need no lock. Each record has a JSON encoding (WriteJSON)
// with its field names as keys, in declaration order; an absent list is written as null.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace svc::json {
class Writer;
}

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

// Cross-origin handling.
struct CORS {
  bool Enable = false;            // install the CORS handler
  TextList AllowOrigins;          // allowed origins
  TextList AllowMethods;          // allowed methods
  TextList AllowHeaders;          // allowed request headers
  bool AllowCredentials = false;  // allow credentials
  int MaxAge = 0;                 // seconds a preflight answer may be cached
};

// Response compression. "Extentions" is the field's (and the file key's) real spelling.
struct GZIP {
  bool Enable = false;          // install response compression
  TextList ExcludedExtentions;  // path extensions never compressed
  TextList ExcludedPaths;       // path prefixes never compressed
};

struct Metrics {
  bool Enable = false;  // serve the metrics in the Prometheus text format
  std::string Path;     // where they are served; empty means "/metrics"
};

// Carried and printed; not used by this service.
struct RateLimiter {
  bool Enable = false;
  int Count = 0;
  int RedisDB = 0;
};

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

// JSON encodings (found by argument-dependent lookup): one object, keys = field names in
// declaration order, absent lists as null. Secrets never leave through them: a non-empty
// JWTAuth.SigningKey is written as "***" and the password in Mongo.Addr is masked.
void WriteJSON(json::Writer& w, const Mongo& v);
void WriteJSON(json::Writer& w, const Log& v);
void WriteJSON(json::Writer& w, const HTTP& v);
void WriteJSON(json::Writer& w, const CORS& v);
void WriteJSON(json::Writer& w, const GZIP& v);
void WriteJSON(json::Writer& w, const Metrics& v);
void WriteJSON(json::Writer& w, const RateLimiter& v);
void WriteJSON(json::Writer& w, const JWTAuth& v);

// The connection string with the password of its user information replaced by "***"
// ("mongodb://user:***@host/db"). Text without a password comes back unchanged. When the end of
// the user information is ambiguous, more is masked rather than less.
[[nodiscard]] std::string MaskAddrPassword(std::string_view addr);

// The mask written in place of a secret.
inline constexpr std::string_view kSecretMask = "***";

}  // namespace svc::config
