// Header fields as HTTP/1.1 text, as the server writes its answers and the client its requests:
// "Name: value\r\n" per field. A field with an invalid name is dropped, and CR and LF inside a
// value become spaces, so no field can split a head. Pure functions.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

namespace svc::wire {

// True for a non-empty run of HTTP token characters (RFC 9110 tchar), which is what a field name
// (and each half of a media type) must be.
[[nodiscard]] bool IsToken(std::string_view s);

// Appends "Name: value\r\n" (nothing when name is not a token).
void AppendField(std::string& out, std::string_view name, std::string_view value);

// Appends every field by the same rule, in order.
void AppendFields(std::string& out, const boost::beast::http::fields& fields);

}  // namespace svc::wire
