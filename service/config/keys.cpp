#include "service/config/keys.h"

#include <algorithm>

#include "service/base/text/ascii.h"

namespace svc::config {
namespace {

std::string Join(const std::string& prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : prefix + "." + std::string(name);
}

// The farthest a misspelling may be from the name it means, by the length of what was written.
std::size_t Tolerance(std::string_view written) {
  if (written.size() <= 4) return 1;
  if (written.size() <= 8) return 2;
  return 3;
}

// The dotted name of the first known key named `name` (letter case ignored) anywhere below
// `keys`; empty when there is none.
std::string FindByName(const std::vector<KnownKey>& keys, const std::string& prefix,
                       std::string_view name) {
  for (const KnownKey& key : keys) {
    if (text::EqualFoldAscii(key.name, name)) return Join(prefix, key.name);
  }
  for (const KnownKey& key : keys) {
    std::string found = FindByName(key.keys, Join(prefix, key.name), name);
    if (!found.empty()) return found;
  }
  return "";
}

void Walk(const Table& table, const std::vector<KnownKey>& known, const std::string& prefix,
          const std::vector<KnownKey>& top, std::vector<UnknownKey>& out) {
  for (const auto& entry : table) {
    const auto& [name, value] = entry;
    const std::string_view looked_for = name;  // (clang 14 cannot capture a structured binding)
    const auto match = std::find_if(known.begin(), known.end(), [looked_for](const KnownKey& key) {
      return text::EqualFoldAscii(key.name, looked_for);
    });
    if (match != known.end()) {
      const Table* nested = value.AsTable();
      if (nested != nullptr && !match->keys.empty()) {
        Walk(*nested, match->keys, Join(prefix, match->name), top, out);
      }
      continue;
    }
    UnknownKey unknown{Join(prefix, name), ""};
    std::size_t best = Tolerance(name) + 1;
    for (const KnownKey& key : known) {
      const std::size_t distance = EditDistance(name, key.name);
      if (distance < best) {
        best = distance;
        unknown.nearest = Join(prefix, key.name);
      }
    }
    if (unknown.nearest.empty()) unknown.nearest = FindByName(top, "", name);
    out.push_back(std::move(unknown));
  }
}

}  // namespace

std::vector<UnknownKey> UnknownKeys(const Table& tree, const std::vector<KnownKey>& known) {
  std::vector<UnknownKey> out;
  Walk(tree, known, "", known, out);
  return out;
}

std::size_t EditDistance(std::string_view a, std::string_view b) {
  // Three rows of the distance table: two back, the previous one and the current one.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same = text::ToLowerAscii(a[i - 1]) == text::ToLowerAscii(b[j - 1]);
      current[j] =
          std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
      if (i > 1 && j > 1 && text::ToLowerAscii(a[i - 1]) == text::ToLowerAscii(b[j - 2]) &&
          text::ToLowerAscii(a[i - 2]) == text::ToLowerAscii(b[j - 1])) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    before.swap(previous);
    previous.swap(current);
  }
  return previous[b.size()];
}

}  // namespace svc::config
