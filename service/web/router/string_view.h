// Conversions between std::string_view and the boost::string_view that Beast 1.74 uses in its
// interfaces (header names and values, targets, methods). Both views share the caller's bytes.
#pragma once

#include <boost/beast/core/string.hpp>
#include <string_view>

namespace svc::router {

[[nodiscard]] inline std::string_view ToStd(boost::beast::string_view s) {
  return {s.data(), s.size()};
}
[[nodiscard]] inline boost::beast::string_view ToBeast(std::string_view s) {
  return {s.data(), s.size()};
}

}  // namespace svc::router
