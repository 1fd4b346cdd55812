// The routes of one HTTP method: exact paths in a hash table and "/prefix/*name" wildcard routes
// (longest prefix first), plus the path helpers used when registering. Built on one thread, then
// only read (lookups are const and allocate nothing unless a wildcard captures a parameter).
// Registration mistakes (a path not starting with "/", a misplaced "*", ":name" parameters, a
// duplicate) throw std::invalid_argument: they are programming errors found at assembly.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/web/router/context.h"

namespace svc::router {

// Path.Clean for rooted paths: one "/" between segments, "." and ".." resolved, no trailing "/"
// except for the root itself.
[[nodiscard]] std::string CleanPath(std::string_view path);

// Joins a group's absolute path and a relative path, cleaning the result and keeping a trailing
// "/" of the relative path; an empty relative path gives the absolute path unchanged.
[[nodiscard]] std::string JoinPaths(std::string_view absolute, std::string_view relative);

struct Route {
  std::string pattern;  // as registered: "/core/node", "/core/swagger/*any"
  std::string prefix;   // wildcard routes: the pattern up to and including the "/" before "*"
  std::string param;    // wildcard routes: the name after "*"; empty for exact routes
  HandlersChain own;    // the group's and the route's handlers
  HandlersChain chain;  // engine-wide handlers followed by `own`
};

struct RouteMatch {
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
};

class RouteTable {
 public:
  explicit RouteTable(std::string method) : method_(std::move(method)) {}

  [[nodiscard]] const std::string& method() const { return method_; }

  // Adds a route; throws std::invalid_argument for a malformed pattern or a duplicate.
  Route& Add(std::string_view pattern, HandlersChain own);

  // The route for a decoded request path (exact routes first, then the longest wildcard prefix);
  // the wildcard's parameter holds the rest of the path with its leading "/".
  [[nodiscard]] RouteMatch Lookup(std::string_view path) const;
  // True when some route matches the path (no parameters are built).
  [[nodiscard]] bool Matches(std::string_view path) const;

  // Every route, for rebuilding chains.
  template <class F>
  void ForEach(F&& f) {
    for (auto& [path, route] : exact_) f(*route);
    for (auto& route : wildcard_) f(*route);
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  [[nodiscard]] const Route* FindWildcard(std::string_view path) const;

  std::string method_;
  std::unordered_map<std::string, std::unique_ptr<Route>, Hash, std::equal_to<>> exact_;
  std::vector<std::unique_ptr<Route>> wildcard_;  // sorted by prefix length, longest first
};

}  // namespace svc::router
