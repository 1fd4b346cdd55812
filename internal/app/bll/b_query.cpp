#include "internal/app/bll/b_query.h"

#include "service/document/extjson.h"
#include "service/document/extjson_scan.h"

namespace app::bll {

namespace document = svc::document;

svc::errors::Result<std::string> RewriteQuery(std::string text) {
  if (text.empty()) return text;
  // Most queries have no sort on name: when one look at the bytes proves that the decoder takes
  // them and finds nothing to rename, they go as they came, without a decoded tree. Anything the
  // look cannot vouch for takes the decoder's path, its errors included.
  if (document::ScanForKey(text, "sort", "name") == document::KeyScan::kAbsent) return text;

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
