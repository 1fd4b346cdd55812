// The keys of a configuration tree that no record reads (a misspelt key is one), each with the
// known key it most likely means: what the configuration check warns about, since decoding
// ignores such keys silently. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/config/fields.h"
#include "service/config/tree.h"

namespace svc::config {

// A key a record reads, spelled as its field is named, with the keys of its nested record (none
// for a plain value).
struct KnownKey {
  std::string name;
  std::vector<KnownKey> keys;
};

// The keys of record R by its field table (fields.h), the one that decoding and the printout
// follow: each field by its name, in table order, a nested record with the keys of its own table.
template <HasFields R>
[[nodiscard]] std::vector<KnownKey> KnownKeysOf() {
  std::vector<KnownKey> keys;
  ForEachField<R>([&keys](const auto& field) {
    using T = std::remove_cvref_t<decltype(std::declval<const R&>().*field.member)>;
    if constexpr (HasFields<T>) {
      keys.push_back({std::string(field.name), KnownKeysOf<T>()});
    } else {
      keys.push_back({std::string(field.name), {}});
    }
  });
  return keys;
}

// A key of a tree that no record reads.
struct UnknownKey {
  // Dotted: the known keys above it by their names, then the key itself as the tree holds it
  // (the parsers lower-case keys): "HTTP.porrt".
  std::string path;
  // The dotted name of the known key it most likely means ("HTTP.Port"); empty when none is near.
  std::string nearest;
};

// The keys of `tree` that `known` (the top level's keys) does not hold, depth first, keys in the
// tree's order; nothing below an unknown key, nor below a known plain key, is looked at. Letter
// case never matters. The nearest known key is one of the same record within a small edit
// distance (EditDistance at most 1 for names up to 4 letters, 2 up to 8, 3 beyond; the smallest
// wins, the first of equals), else the first known key of the same name in another record.
[[nodiscard]] std::vector<UnknownKey> UnknownKeys(const Table& tree,
                                                  const std::vector<KnownKey>& known);

// The number of single-letter insertions, deletions, replacements and swaps of two neighbouring
// letters that turn `a` into `b` (optimal string alignment), ASCII letter case ignored.
[[nodiscard]] std::size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace svc::config
