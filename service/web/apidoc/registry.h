// The process-wide registry of API documents, by instance name. Documents are registered at
// process start, before any request arrives, and read by the document viewer afterwards; a
// second document under a name already present is refused. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "service/base/errors/error.h"
#include "service/base/errors/result.h"

namespace svc::apidoc {

// An API document: renders its text on request. Implementations are immutable and live for the
// whole process (a static record).
class Doc {
 public:
  virtual ~Doc() = default;
  // The document's JSON text, the same every time; an error when its template cannot be filled.
  [[nodiscard]] virtual errors::Result<std::string> ReadDoc() const = 0;
};

// Enters `doc` under `name`. Refused, with nothing changed, when `name` is taken.
[[nodiscard]] errors::Error Register(std::string_view name, const Doc& doc);

// The document registered under `name`; null when there is none.
[[nodiscard]] const Doc* Lookup(std::string_view name);

}  // namespace svc::apidoc
