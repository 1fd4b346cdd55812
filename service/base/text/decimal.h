// Whole texts read as decimal integers: digits, with one leading '-' for a signed type, and
// nothing else (no '+', no blanks, no base prefix). Pure functions, thread-safe.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace svc::text {

template <class Int>
concept DecimalInteger = std::integral<Int> && !std::same_as<Int, bool>;

// The value of `text` when all of it is a decimal integer within Int's range; nullopt when it is
// empty, holds anything else, or is out of range.
template <DecimalInteger Int>
[[nodiscard]] std::optional<Int> ParseDecimal(std::string_view text) {
  Int value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The same for a C string, such as an environment variable's value; null (unset) is nullopt.
template <DecimalInteger Int>
[[nodiscard]] std::optional<Int> ParseDecimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  return ParseDecimal<Int>(std::string_view(text));
}

}  // namespace svc::text
