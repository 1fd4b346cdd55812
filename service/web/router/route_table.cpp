/*
 * Stores routes under validated patterns and finds the one that serves a path. Add sorts each
 * pattern into exact_ or wildcard_, and Lookup and Matches try them in that order. FindWildcard
 * takes the first prefix that fits, so it relies on Add keeping longer prefixes ahead. CleanPath
 * and JoinPaths work on text alone; Add stores its pattern as given, without cleaning it.
 */
#include "service/web/router/route_table.h"

#include <algorithm>
#include <stdexcept>

namespace svc::router {
namespace {

[[noreturn]] void Refuse(std::string_view pattern, std::string_view why) {
  throw std::invalid_argument("route '" + std::string(pattern) + "': " + std::string(why));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  // The bound includes path.size() so that the last segment, possibly empty, is handled too; i
  // then becomes size + 1 and the loop ends.
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(i, slash - i);
    if (segment.empty() || segment == ".") {
      // nothing
    } else if (segment == "..") {
      // At the root there is nothing to pop, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(segment);
    }
    i = slash + 1;
  }
  std::string out;
  for (std::string_view segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  if (out.empty()) out = "/";
  return out;
}

std::string JoinPaths(std::string_view absolute, std::string_view relative) {
  if (relative.empty()) return std::string(absolute);
  std::string joined(absolute);
  joined.push_back('/');
  joined.append(relative);
  std::string out = CleanPath(joined);
  // CleanPath removed the trailing slash, so it is put back, except when the result is the root,
  // which would become "//".
  if (relative.back() == '/' && out.back() != '/') out.push_back('/');
  return out;
}

Route& RouteTable::Add(std::string_view pattern, HandlersChain own) {
  if (pattern.empty() || pattern.front() != '/') Refuse(pattern, "path must begin with '/'");
  if (own.empty()) Refuse(pattern, "there must be at least one handler");
  if (pattern.find(':') != std::string_view::npos) {
    Refuse(pattern, "':name' path parameters are not supported");
  }
  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  route->own = std::move(own);

  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) {
    // On a duplicate the stored route stays untouched, as nothing is moved before the check.
    auto [it, inserted] = exact_.try_emplace(route->pattern, nullptr);
    if (!inserted) Refuse(pattern, "handlers are already registered for " + method_);
    it->second = std::move(route);
    return *it->second;
  }
  std::string_view name = pattern.substr(star + 1);
  // The first character is known to be '/', so star is at least 1 here and star - 1 cannot wrap.
  if (pattern[star - 1] != '/') Refuse(pattern, "'*' must start a path segment");
  if (name.empty()) Refuse(pattern, "'*' must be followed by a parameter name");
  if (name.find_first_of("/*") != std::string_view::npos) {
    Refuse(pattern, "'*name' must be the last path segment");
  }
  route->prefix = std::string(pattern.substr(0, star));
  route->param = std::string(name);
  for (const auto& other : wildcard_) {
    if (other->prefix == route->prefix) {
      Refuse(pattern, "handlers are already registered for " + method_);
    }
  }
  // The new route goes before the first shorter prefix. Order among equal lengths does not matter,
  // since two different prefixes of one length cannot both start the same path.
  auto at = std::find_if(wildcard_.begin(), wildcard_.end(), [&](const auto& other) {
    return other->prefix.size() < route->prefix.size();
  });
  return **wildcard_.insert(at, std::move(route));
}

const Route* RouteTable::FindWildcard(std::string_view path) const {
  for (const auto& route : wildcard_) {
    // The prefix ends in "/", so "/core/swagger/" does not match the path "/core/swagger".
    if (path.starts_with(route->prefix)) return route.get();
  }
  return nullptr;
}

RouteMatch RouteTable::Lookup(std::string_view path) const {
  RouteMatch match;
  if (auto it = exact_.find(path); it != exact_.end()) {
    match.route = it->second.get();
    return match;
  }
  if (const Route* route = FindWildcard(path)) {
    match.route = route;
    // The captured rest keeps its leading "/": "/core/swagger/*any" on
    // "/core/swagger/index.html" gives "/index.html".
    match.params.emplace_back(route->param, std::string(path.substr(route->prefix.size() - 1)));
  }
  return match;
}

bool RouteTable::Matches(std::string_view path) const {
  return exact_.find(path) != exact_.end() || FindWildcard(path) != nullptr;
}

}  // namespace svc::router
