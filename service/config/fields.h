// The field tables of configuration records. A record type R has one table: a function
// `constexpr auto Fields(std::type_identity<R>)` beside the struct (found by argument-dependent
// lookup) that returns a tuple of Field entries, one per field in declaration order. That one
// list drives both the decoding (decode.h: the file key is the name in lower case) and the
// printout (WriteJSON in config.h: the JSON key is the name).
#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>

namespace svc::config {

// How the printout shows a text field.
enum class Printed {
  kAsIs,
  kAddrPasswordMasked,  // a connection string, its password as "***" (MaskAddrPassword)
  kSecretMasked,        // "***" unless empty
};

// One entry of a table: the field's name and member, and how it is printed.
template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  Printed printed = Printed::kAsIs;
};

// Spelled out for compilers without class template argument deduction for aggregates (clang 14).
template <class R, class M>
Field(std::string_view, M R::*, Printed = Printed::kAsIs) -> Field<R, M>;

// A record with a field table.
template <class R>
concept HasFields = requires {
  Fields(std::type_identity<R>{});
};

// Calls visit(entry) for every entry of R's table, in order.
template <HasFields R, class Visit>
constexpr void ForEachField(Visit&& visit) {
  std::apply([&visit](const auto&... entry) { (visit(entry), ...); },
             Fields(std::type_identity<R>{}));
}

}  // namespace svc::config
