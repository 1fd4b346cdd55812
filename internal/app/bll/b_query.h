// The rewrite of a node query's text: a sort on "name" becomes a sort on "_name", the sortable
// copy that the refresh task keeps. A pure function, thread-safe.
#pragma once

#include <string>

#include "service/base/errors/result.h"

namespace app::bll {

// Empty text stays empty. Otherwise the text is decoded as Extended JSON (the decoder's error is
// returned); when its "sort" is an object holding "name", that member becomes "_name" in its
// place (any other "_name" is dropped) and the whole query is encoded afresh, members in the
// caller's order (the encoder's error is returned); in every other case the caller's text is
// returned byte for byte (taken by value: a caller's temporary is handed back without a copy).
[[nodiscard]] svc::errors::Result<std::string> RewriteQuery(std::string text);

}  // namespace app::bll
