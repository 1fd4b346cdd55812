// The bodies of the answers the service composes itself: ErrorItem {"code":..,"message":..} and
// StatusResult {"status":..}. Plain values; their JSON encodings (members in declared order) are
// found by argument-dependent lookup from svc::json and cannot fail.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace svc::json {
class Writer;
}

namespace svc::response {

// The body of an error answer.
struct ErrorItem {
  int Code = 0;         // written as "code"
  std::string Message;  // written as "message"
};

// A status word such as "OK"; String gives the text itself.
class StatusText {
 public:
  StatusText() = default;
  explicit StatusText(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] const std::string& String() const { return text_; }
  friend bool operator==(const StatusText&, const StatusText&) = default;

 private:
  std::string text_;
};

// The status word of a successful answer without data.
inline const StatusText OKStatus{"OK"};

// The body of a successful answer without data.
struct StatusResult {
  StatusText Status;  // written as "status"
};

void WriteJSON(json::Writer& w, const ErrorItem& v);
void WriteJSON(json::Writer& w, const StatusText& v);
void WriteJSON(json::Writer& w, const StatusResult& v);

}  // namespace svc::response
