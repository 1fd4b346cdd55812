// The two halves of the node query (Task::Query): the rewrite of the caller's query text (a sort
// on "name" becomes a sort on "_name") and the address it is forwarded to. Pure functions,
// thread-safe; failures are returned as error values (the caller answers them with ResError).
#pragma once

#include <string>
#include <string_view>

#include "service/base/errors/error.h"
#include "service/web/client/url.h"

namespace app::bll {

struct RewrittenQuery {
  std::string text;  // the text to forward
  svc::errors::Error error;
};

// Empty text stays empty. Otherwise the text is decoded as Extended JSON (the decoder's error is
// returned); when its "sort" is an object holding "name", that member becomes "_name" in its
// place (any other "_name" is dropped) and the whole query is encoded afresh, members in the
// caller's order (the encoder's error is returned); in every other case the caller's text is
// returned byte for byte.
[[nodiscard]] RewrittenQuery RewriteQuery(const std::string& text);

struct NodeQueryTarget {
  svc::client::URL url;
  svc::errors::Error error;
};

// The scheme and host of core_address (the URL parser's error when it does not parse), the path
// "/core/node" and the single parameter query holding text in the URL form encoding.
[[nodiscard]] NodeQueryTarget MakeNodeQueryTarget(std::string_view core_address,
                                                  std::string_view text);

}  // namespace app::bll
