#include "service/web/middleware/access_line.h"

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <boost/container/static_vector.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "service/base/text/ascii.h"
#include "service/base/text/decimal.h"
#include "service/logger/logger.h"
#include "service/web/middleware/header_text.h"
#include "service/web/response/response.h"
#include "service/web/router/string_view.h"

namespace svc::middleware {
namespace {

namespace http = boost::beast::http;

bool IsCredentialHeader(std::string_view canonical_name) {
  return canonical_name == "Authorization" || canonical_name == "Proxy-Authorization" ||
         canonical_name == "Cookie";
}

// Past this many header fields the pairs are sorted by std::stable_sort (which takes memory for
// it) instead of by insertion, whose time grows with the square of their number.
constexpr std::size_t kInsertionSortedFields = 24;
// Memory kept by the thread from one request to the next at most (a head of many fields, or
// of long names, gives the rest back at its next request).
constexpr std::size_t kKeptPairs = 256;
constexpr std::size_t kKeptNameBytes = 4096;

// The request's header fields as (canonical name, value) pairs in ascending name order, the
// values of one name in the order received, credentials masked: the "header" field without a
// map of lists built for it. The pairs refer to the request and to memory of the thread (the
// canonical forms of names sent otherwise), valid until the thread's next call.
logger::NameValues HeaderPairs(const router::Request& request) {
  thread_local std::vector<logger::NameValue> pairs;
  thread_local std::string names;
  if (pairs.capacity() > kKeptPairs) {
    pairs.clear();
    pairs.shrink_to_fit();
  }
  if (names.capacity() > kKeptNameBytes) {
    names.clear();
    names.shrink_to_fit();
  }
  pairs.clear();
  names.clear();
  // Room for every name first: the views into `names` must not move while it is filled.
  std::size_t name_bytes = 0;
  for (const auto& field : request) name_bytes += field.name_string().size();
  names.reserve(name_bytes);

  for (const auto& field : request) {
    std::string_view name = router::ToStd(field.name_string());
    if (!IsCanonicalHeaderKey(name)) {
      const std::size_t at = names.size();
      AppendCanonicalHeaderKey(names, name);
      name = std::string_view(names).substr(at);
    }
    pairs.push_back({name, IsCredentialHeader(name) ? kMaskedValue : router::ToStd(field.value())});
  }
  const auto by_name = [](const logger::NameValue& a, const logger::NameValue& b) {
    return logger::NameLess(a.name, b.name);
  };
  if (pairs.size() > kInsertionSortedFields) {
    std::stable_sort(pairs.begin(), pairs.end(), by_name);
  } else {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      for (std::size_t j = i; j > 0 && by_name(pairs[j], pairs[j - 1]); --j) {
        std::swap(pairs[j], pairs[j - 1]);
      }
    }
  }
  return pairs;
}

// The first value of a header field from the sorted pairs (empty when it was not sent), as the
// request's own lookup would find it: the first one received.
std::string_view FirstValue(logger::NameValues pairs, std::string_view canonical_name) {
  const auto at = std::lower_bound(
      pairs.begin(), pairs.end(), canonical_name,
      [](const logger::NameValue& pair, std::string_view name) { return pair.name < name; });
  return at != pairs.end() && at->name == canonical_name ? at->value : std::string_view();
}

// The declared body length: Content-Length when given, -1 for a body of unknown length
// (chunked), 0 for a request without a body.
std::int64_t DeclaredContentLength(const router::Request& request) {
  auto it = request.find(http::field::content_length);
  if (it != request.end()) {
    std::string_view text = text::TrimSpace(router::ToStd(it->value()));
    const std::optional<std::int64_t> length = text::ParseDecimal<std::int64_t>(text);
    return length && *length >= 0 ? *length : -1;
  }
  return request.chunked() ? -1 : 0;
}

// "[http] <path>-<method>-<ip>-<status>(<millis>ms)", in a buffer of the thread, valid until
// the thread's next call.
const std::string& Message(std::string_view path, std::string_view method, std::string_view ip,
                           int status, std::int64_t millis) {
  thread_local std::string message;
  message.assign("[http] ").append(path).append(1, '-').append(method).append(1, '-');
  message.append(ip).append(1, '-');
  char digits[24];
  message.append(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
  message.append(1, '(');
  message.append(digits, std::to_chars(digits, digits + sizeof digits, millis).ptr);
  message.append("ms)");
  return message;
}

}  // namespace

void WriteAccessLine(router::Context& c, const AccessLineStart& before,
                     std::int64_t max_body_length) {
  if (!logger::Enabled(logger::kInfo)) return;
  const auto elapsed = std::chrono::steady_clock::now() - before.start;
  const std::int64_t millis =
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000;
  const router::Request& request = c.request();
  router::ResponseWriter& writer = c.Writer();
  const int status = writer.Status();
  const std::string_view method = c.Method();
  const std::string ip = c.ClientIP();
  const logger::NameValues headers = HeaderPairs(request);
  const std::string user_id = response::GetUserID(c);
  char proto[24] = "HTTP/";  // the major number stops short of the end: the dot always fits
  char* proto_end = std::to_chars(proto + 5, proto + 16, request.version() / 10).ptr;
  *proto_end++ = '.';
  proto_end = std::to_chars(proto_end, proto + sizeof proto, request.version() % 10).ptr;

  // The fields refer to the request and to what the chain stored; both outlive the call below.
  // They are given in name order, which spares the logger's sort its work; of the two "body"
  // fields the later one wins.
  // (A static_vector: an array of sixteen would be cleared for every line.)
  boost::container::static_vector<logger::FieldRef, 16> fields;
  if (before.request_body) fields.push_back({"body", std::string_view(*before.request_body)});
  if (const std::string* body = StoredBody(c, response::kLoggerReqBodyKey, max_body_length)) {
    fields.push_back({"body", std::string_view(*body)});
  }
  fields.push_back({"content_length", DeclaredContentLength(request)});
  fields.push_back({"header", headers});
  fields.push_back({"ip", std::string_view(ip)});
  fields.push_back({"method", method});
  fields.push_back({"proto", std::string_view(proto, static_cast<std::size_t>(proto_end - proto))});
  if (const std::string* body = StoredBody(c, response::kResBodyKey, max_body_length)) {
    fields.push_back({"res_body", std::string_view(*body)});
  }
  if (const auto* broken = c.Get(response::kResErrorKey)) {
    if (const auto* text = std::any_cast<std::string>(broken)) {
      fields.push_back({"res_error", std::string_view(*text)});
    }
  }
  fields.push_back({"res_length", writer.Size()});
  fields.push_back({"res_status", static_cast<std::int64_t>(status)});
  fields.push_back({"url", c.RawURL()});
  fields.push_back({"user_agent", FirstValue(headers, "User-Agent")});
  fields.push_back({"user_id", std::string_view(user_id)});

  logger::LogTaggedWith(before.ctx, "__request__", logger::kInfo,
                        std::span<const logger::FieldRef>(fields.data(), fields.size()),
                        Message(before.path, method, ip, status, millis));
}

const std::string* StoredBody(const router::Context& c, const char* key, std::int64_t limit) {
  const std::any* value = c.Get(key);
  if (value == nullptr) return nullptr;
  const auto* bytes = std::any_cast<std::string>(value);
  if (bytes == nullptr || static_cast<std::int64_t>(bytes->size()) > limit) return nullptr;
  return bytes;
}

}  // namespace svc::middleware
