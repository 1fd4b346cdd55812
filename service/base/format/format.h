// Go-style printf formatting for the service's log messages and error texts: Sprintf takes a
// format written with Go's verbs and writes exactly what Go's fmt.Sprintf would for the same
// values. Stateless and safe from any thread; it never throws for a bad format or argument, it
// writes Go's markers instead: %!d(string=x) for a verb that does not fit, %!s(MISSING) for a
// missing argument, %!(EXTRA type=value, ...) for arguments left over, %!(NOVERB).
//
// Verbs: %v %+v %#v %s %d %q %x %X %o %O %b %c %U %t %e %E %f %F %g %G %T and %%, with the flags
// + - # 0 and blank, width and precision (also * and argument indexes such as %[2]d).
// Arguments: text (std::string, std::string_view, const char*, char arrays; a null const char*
// is nil), any integer or enum (char counts as an integer, like Go's byte), float and double
// (%v is Go's shortest %g), bool, nullptr (nil), errors: objects with Error() and Detailed()
// methods returning text, or smart pointers to them such as svc::errors::Error (%v and %s the
// text, %+v the detailed form, a null pointer is nil: "<nil>" for %v), std::vector<std::string>
// (%v gives [a b], %q gives ["a" "b"]) and anything with a String() method returning text (Go's
// Stringer).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace svc::format {

namespace format_internal {

struct Nil {};
struct Float {
  double value;
  bool single;  // a float (32 bits): formatted with its own shortest digits
};
// Anything that reads as an error: its text and its detailed form.
template <class T>
concept ErrorLike = requires(const T& e) {
  { e.Error() } -> std::convertible_to<std::string>;
  { e.Detailed() } -> std::convertible_to<std::string>;
};

// A smart pointer to an error (std::shared_ptr<const T> and the like).
template <class T>
concept ErrorPointer = requires(const T& p) {
  typename T::element_type;
  p.get();
}
&&ErrorLike<typename T::element_type>;

// An error argument, type-erased: the object and how to read its two texts.
struct ErrorArg {
  const void* object;  // never null: a null error is Nil
  std::string (*text)(const void* object);
  std::string (*detailed)(const void* object);

  template <ErrorLike T>
  static ErrorArg Of(const T& error) {
    return ErrorArg{
        &error, [](const void* e) { return std::string(static_cast<const T*>(e)->Error()); },
        [](const void* e) { return std::string(static_cast<const T*>(e)->Detailed()); }};
  }
};
struct TextList {
  const std::vector<std::string>* items;
};
// One argument, borrowed from the caller for the duration of the call (std::string holds the
// text of a String() method, which has no other owner).
using Arg = std::variant<Nil, bool, std::int64_t, std::uint64_t, Float, std::string_view,
                         std::string, ErrorArg, TextList>;

template <class T>
constexpr bool kUnsupported = false;

template <class T>
Arg MakeArg(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return Arg(v);
  } else if constexpr (std::is_enum_v<T>) {
    return MakeArg(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Arg(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Arg(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Arg(Float{static_cast<double>(v), std::is_same_v<T, float>});
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return Arg(Nil{});
  } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, const char*>) {
    return v == nullptr ? Arg(Nil{}) : Arg(std::string_view(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Arg(std::string_view(v));
  } else if constexpr (ErrorPointer<T>) {
    return v.get() == nullptr ? Arg(Nil{}) : Arg(ErrorArg::Of(*v.get()));
  } else if constexpr (ErrorLike<T>) {
    return Arg(ErrorArg::Of(v));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return Arg(TextList{&v});
  } else if constexpr (requires { std::string(v.String()); }) {
    return Arg(std::string(v.String()));
  } else {
    static_assert(kUnsupported<T>, "Sprintf: unsupported argument type");
  }
}

// The formatting engine behind Sprintf.
std::string Format(std::string_view format, std::span<const Arg> args);

}  // namespace format_internal

// Formats like Go's fmt.Sprintf (see the top of this file).
template <class... Args>
[[nodiscard]] std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<format_internal::Arg, sizeof...(Args)> list{format_internal::MakeArg(args)...};
  return format_internal::Format(format, list);
}

// Go's strconv.Quote: s in double quotes; `"` and `\` escaped, \a \b \f \n \r \t \v in short
// form, other non-printable characters as \xHH, \uHHHH or \UHHHHHHHH, each byte of invalid
// UTF-8 as \xHH, printable Unicode (letters, marks, numbers, punctuation, symbols, ASCII blank)
// unchanged.
[[nodiscard]] std::string Quote(std::string_view s);

// Go's strconv.IsPrint for one code point.
[[nodiscard]] bool IsPrint(char32_t r);

}  // namespace svc::format
