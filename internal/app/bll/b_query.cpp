#include "internal/app/bll/b_query.h"

#include "service/document/extjson.h"

namespace app::bll {

namespace document = svc::document;

svc::errors::Result<std::string> RewriteQuery(const std::string& text) {
  if (text.empty()) return text;
  svc::errors::Result<document::DocumentRef> decoded = document::DecodeExtendedJSON(text);
  if (!decoded) return decoded.error();

  const document::Value* sort = decoded.value()->Find("sort");
  if (sort == nullptr || !sort->IsDocument()) return text;
  // "_name" takes the place of "name" (the sort's priority is the caller's order); an earlier
  // "_name" gives up its place and its value.
  if (!sort->AsDocument()->Rename("name", "_name")) return text;

  return document::EncodeQueryJSON(document::Value(decoded.value()));
}

}  // namespace app::bll
