// The service's log messages and error texts, formatted by fmt: `Format("设备={}. {}", id, err)`.
// The format string is checked when the call is compiled, by fmt (every {} has an argument of a
// type that fits) and by FormatString, which also refuses a printf conversion ("%s", "%d",
// "%03d", "%%"...): such a string would be written literally by fmt, so it cannot compile here.
// A lone '%' ("5%", "100% sure") is plain text.
//
// Besides fmt's own types, an error formats as its text, "{:+}" as its detailed form (the text,
// plus a recorded stack where one exists); an error is anything with Error() and Detailed()
// methods returning text, or a smart pointer to one such as svc::errors::Error (a null one is
// "<nil>"). Quote writes a text in double quotes with escapes. Stateless, thread-safe.
#pragma once

#include <fmt/core.h>

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace svc::format {

namespace detail {

// True when s holds a printf conversion: '%', then any of the flags -+#0, a width and a
// precision (digits, '.', '*'), then a conversion letter or a second '%'.
constexpr bool HasPrintfConversion(std::string_view s) {
  constexpr std::string_view kConversions = "vTtbcdoOqxXUeEfFgGsp%";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    std::size_t k = i + 1;
    while (k < s.size() &&
           std::string_view("-+#0123456789.*").find(s[k]) != std::string_view::npos) {
      ++k;
    }
    if (k < s.size() && kConversions.find(s[k]) != std::string_view::npos) return true;
  }
  return false;
}

// Not constexpr: calling it in a constant evaluation is the compile error that names the fault.
void FormatStringHoldsAPrintfConversionWriteBracesInstead();

}  // namespace detail

// A format string checked at compile time (see the top of this file).
template <class... Args>
class FormatString {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& s) : checked_(s) {  // NOLINT: implicit on purpose
    if (detail::HasPrintfConversion(std::string_view(s))) {
      detail::FormatStringHoldsAPrintfConversionWriteBracesInstead();
    }
  }
  [[nodiscard]] fmt::format_string<Args...> get() const { return checked_; }

 private:
  fmt::format_string<Args...> checked_;
};

// The format filled with the arguments.
template <class... Args>
[[nodiscard]] std::string Format(FormatString<std::type_identity_t<const Args&>...> format,
                                 const Args&... args) {
  return fmt::format(format.get(), args...);
}

// s in double quotes; `"` and `\` escaped, \a \b \f \n \r \t \v in short form, other characters
// that are not IsPrint as \xHH (below U+0080), \uHHHH or \UHHHHHHHH (lower-case hex), each byte
// of invalid UTF-8 as \xHH, printable characters unchanged.
[[nodiscard]] std::string Quote(std::string_view s);
// Appends Quote(s) to out.
void AppendQuote(std::string& out, std::string_view s);

// True for a printable code point: ASCII from the space to '~', and above U+007F the letters,
// marks, numbers, punctuation and symbols of Unicode 14 (categories L, M, N, P and S).
[[nodiscard]] bool IsPrint(char32_t r);

// Anything that reads as an error: its text and its detailed form.
template <class T>
concept ErrorLike = requires(const T& e) {
  { e.Error() } -> std::convertible_to<std::string>;
  { e.Detailed() } -> std::convertible_to<std::string>;
};

namespace detail {

// "{}" and "{:+}" of an error.
struct ErrorFormatter {
  bool detailed = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '+') {
      detailed = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') ctx.on_error("an error takes {} or {:+}");
    return it;
  }
  template <ErrorLike E>
  auto format(const E* error, fmt::format_context& ctx) const {
    const std::string text =
        error == nullptr ? "<nil>" : std::string(detailed ? error->Detailed() : error->Error());
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

}  // namespace detail

}  // namespace svc::format

template <svc::format::ErrorLike E>
struct fmt::formatter<E, char> : svc::format::detail::ErrorFormatter {
  auto format(const E& error, fmt::format_context& ctx) const {
    return ErrorFormatter::format(&error, ctx);
  }
};

// Smart pointers to errors (std::shared_ptr<const svc::errors::ErrorValue> and the like).
template <template <class> class Pointer, svc::format::ErrorLike E>
requires requires(const Pointer<E>& p) {
  { p.get() } -> std::convertible_to<const E*>;
}
struct fmt::formatter<Pointer<E>, char> : svc::format::detail::ErrorFormatter {
  auto format(const Pointer<E>& error, fmt::format_context& ctx) const {
    return ErrorFormatter::format(error.get(), ctx);
  }
};
