// Text conversions of the configuration decoder (and of other readers of numbers in text):
// integer literals with base prefixes, flag words, durations and the quoting used in error texts.
// Pure functions; a failure is an error text naming the conversion, the quoted input and the
// fault (e.g. `strconv.ParseInt: parsing "x": invalid syntax`, `time: unknown unit "x" in
// duration "1x"`), the texts that the configuration's error messages carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/base/errors/result.h"

namespace svc::config {

// An integer literal of at most `bits` bits: optional sign, then decimal, 0x.., 0o.., 0b.. or a
// leading 0 for octal; "_" between digits. Out of range gives "value out of range". With a
// `base` (2 to 36), only digits of that base follow the sign (leading zeros allowed, no prefix,
// no "_"): base 10 reads plain decimal numbers.
[[nodiscard]] errors::Result<std::int64_t> ParseInt(std::string_view text, int bits, int base = 0);
// As ParseInt, without a sign.
[[nodiscard]] errors::Result<std::uint64_t> ParseUint(std::string_view text, int bits);

// 1 t T TRUE true True / 0 f F FALSE false False.
[[nodiscard]] errors::Result<bool> ParseBool(std::string_view text);

// A duration in nanoseconds: [-+]? then one or more decimal numbers (fraction allowed), each with
// a unit ns, us, µs (or μs), ms, s, m, h; "0" alone is allowed. Overflow of 64 bits is an error.
[[nodiscard]] errors::Result<std::int64_t> ParseDuration(std::string_view text);

// A double in the shortest decimal form without an exponent (1e21 -> "1000000000000000000000").
[[nodiscard]] std::string FormatFloat(double value);

}  // namespace svc::config
