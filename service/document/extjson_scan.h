// A one-pass look at a text meant for DecodeExtendedJSON, for callers that act on one key and
// would otherwise decode the whole text just to find it. It builds nothing and allocates nothing;
// it answers only when it can prove the decoder's verdict, and says so otherwise. Pure,
// thread-safe.
#pragma once

#include <string_view>

namespace svc::document {

// Deepest nesting the scan follows (the outermost object is level 0); deeper text is kUnsure.
inline constexpr int kMaxScanDepth = 64;

enum class KeyScan {
  kUnsure,   // only the decoder can tell: decode the text
  kAbsent,   // the decoder accepts the text; no top-level `member` object holds `key`
  kPresent,  // the decoder accepts the text; a top-level `member` object holds `key`
};

// Reads text once and answers kAbsent or kPresent only when DecodeExtendedJSON surely accepts it
// and decodes it as plain JSON: an object at the top, strict JSON, well-formed UTF-8, no object
// whose first key is a wrapper key ($oid, $date, ...), no escape in a key, no surrogate escape, no
// whole number of 19 digits or more, no fraction or exponent that might leave the range of a
// double, nesting within kMaxScanDepth. Anything else is kUnsure: text the decoder refuses, and
// text it accepts in a way the scan does not follow (null, a byte order mark, invalid UTF-8 that
// it repairs). "Holds" looks at every top-level member named `member` whose value is an object,
// also when the name repeats, and at its keys as written (no escapes).
[[nodiscard]] KeyScan ScanForKey(std::string_view text, std::string_view member,
                                 std::string_view key);

}  // namespace svc::document
