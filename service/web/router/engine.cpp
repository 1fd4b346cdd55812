/*
 * Maps a method and path to a handler chain and runs a request through it. Registration ends in
 * Impl::AddRoute, which files the route in its method's table and builds its chain from the
 * engine-wide, group and route handlers; Use rebuilds the chains, so it may come before or after
 * the routes. Serve looks the path up, redirects if only the other trailing-slash form matches,
 * and otherwise runs the not-found chain. A running Context points into these chains, so nothing
 * may be registered while requests are served.
 */
#include "service/web/router/engine.h"

#include <ostream>
#include <stdexcept>

#include "service/web/router/route_table.h"
#include "service/web/router/target.h"

namespace svc::router {
namespace {

constexpr std::string_view kDefault404Body = "404 page not found";

HandlersChain Combine(const HandlersChain& first, const HandlersChain& second) {
  HandlersChain out;
  out.reserve(first.size() + second.size());
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// Makes the redirect's location fit inside the double-quoted href of its HTML body, where the & of
// a query such as ?a=1&b must be escaped.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The redirect of a path that only matches with a trailing "/" added or removed: 301 for GET,
// 307 otherwise (the method and body are kept). Location is the other path plus the query.
net::awaitable<void> RedirectTrailingSlash(Context& c, std::string other_path) {
  const int status = c.Method() == "GET" ? 301 : 307;
  // The path was decoded for matching, so it is escaped again here; the query was never decoded
  // and is appended as received.
  std::string location = EscapePath(other_path);
  if (std::string_view query = c.RawQuery(); !query.empty()) {
    location.push_back('?');
    location.append(query);
  }
  ResponseWriter& w = c.Writer();
  w.Header().set(http::field::location, location);
  const bool get_or_head = c.Method() == "GET" || c.Method() == "HEAD";
  if (get_or_head) w.Header().set(http::field::content_type, "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (c.Method() == "GET") {
    std::string body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    (void)co_await w.Write(body);
  } else {
    co_await w.WriteHeaderNow();
  }
}

}  // namespace

// The engine's state. A route keeps its own handlers apart from its full chain, so that the chain
// can be built afresh without adding the engine-wide handlers twice.
struct Engine::Impl {
  std::ostream* debug_out = nullptr;
  HandlersChain global;        // engine-wide handlers, in order
  HandlersChain no_route;      // the not-found handler (none until NoRoute is called)
  HandlersChain all_no_route;  // global + no_route
  std::vector<RouteTable> tables;

  RouteTable* Find(std::string_view method) {
    for (auto& table : tables) {
      if (table.method() == method) return &table;
    }
    return nullptr;
  }
  const RouteTable* Find(std::string_view method) const {
    for (const auto& table : tables) {
      if (table.method() == method) return &table;
    }
    return nullptr;
  }

  void Rebuild() {
    all_no_route = Combine(global, no_route);
    for (auto& table : tables) {
      table.ForEach([this](Route& route) { route.chain = Combine(global, route.own); });
    }
  }

  // The table for a method is created with its first route; until then Serve finds none for that
  // method and neither matches nor redirects.
  void AddRoute(std::string_view method, std::string_view path, HandlersChain own) {
    if (method.empty()) throw std::invalid_argument("route '" + std::string(path) + "': no method");
    RouteTable* table = Find(method);
    if (table == nullptr) table = &tables.emplace_back(std::string(method));
    Route& route = table->Add(path, std::move(own));
    route.chain = Combine(global, route.own);
    // The line counts the chain as it stands now; a later Use lengthens it without another line.
    // Short methods are padded to six columns, so "GET" lines up with "DELETE".
    if (debug_out != nullptr) {
      std::string padded(method);
      if (padded.size() < 6) padded.resize(6, ' ');
      *debug_out << "[nimbrel-debug] " << padded << ' ' << path << " --> " << route.chain.size()
                 << " handlers\n";
      debug_out->flush();
    }
  }
};

RouterGroup::RouterGroup(Engine& engine, std::string base_path, HandlersChain handlers)
    : engine_(engine), base_path_(std::move(base_path)), handlers_(std::move(handlers)) {}

// The new group gets a copy of this one's handlers with its own added behind them, and refers to
// the same engine, which must outlive both.
RouterGroup RouterGroup::Group(std::string_view relative_path, HandlersChain handlers) {
  return RouterGroup(engine_, JoinPaths(base_path_, relative_path), Combine(handlers_, handlers));
}

void RouterGroup::Handle(std::string_view method, std::string_view relative_path,
                         HandlersChain handlers) {
  engine_.impl_->AddRoute(method, JoinPaths(base_path_, relative_path),
                          Combine(handlers_, handlers));
}

void RouterGroup::GET(std::string_view relative_path, Handler handler) {
  Handle("GET", relative_path, {std::move(handler)});
}

void RouterGroup::POST(std::string_view relative_path, Handler handler) {
  Handle("POST", relative_path, {std::move(handler)});
}

Engine::Engine(std::ostream* debug_out) : impl_(std::make_shared<Impl>()) {
  impl_->debug_out = debug_out;
  if (debug_out != nullptr) {
    *debug_out << "[nimbrel-debug] [WARNING] Running in \"debug\" mode: every route is listed "
                  "below. Use \"release\" mode in production.\n";
    debug_out->flush();
  }
}

void Engine::Use(Handler handler) {
  impl_->global.push_back(std::move(handler));
  impl_->Rebuild();
}

void Engine::NoRoute(Handler handler) {
  impl_->no_route = {std::move(handler)};
  impl_->Rebuild();
}

// Engine-wide handlers are not passed to the group, as AddRoute puts them in front of each route
// itself.
RouterGroup Engine::Group(std::string_view relative_path, HandlersChain handlers) {
  return RouterGroup(*this, JoinPaths("/", relative_path), std::move(handlers));
}

void Engine::Handle(std::string_view method, std::string_view path, HandlersChain handlers) {
  impl_->AddRoute(method, path, std::move(handlers));
}

void Engine::GET(std::string_view path, Handler handler) {
  Handle("GET", path, {std::move(handler)});
}

// A plain function, not a coroutine: it picks the awaitable to return, and its locals are gone
// when that is awaited, which is why the redirect takes its path by value.
net::awaitable<void> Engine::Serve(Context& c) const {
  const Impl& impl = *impl_;
  const std::string_view method = c.Method();
  const std::string& path = c.Path();
  if (const RouteTable* table = impl.Find(method)) {
    RouteMatch match = table->Lookup(path);
    if (match.route != nullptr) {
      // The route's chain is all there is to do: its awaitable is the answer's, with no frame
      // around it.
      c.Reset(&match.route->chain, match.route->pattern, std::move(match.params));
      return c.Next();
    }
    // Removing the slash from "/" would leave an empty path, so the root is not tried.
    if (method != "CONNECT" && path != "/" && !path.empty()) {
      std::string other = path;
      if (other.back() == '/') {
        other.pop_back();
      } else {
        other.push_back('/');
      }
      if (table->Matches(other)) return RedirectTrailingSlash(c, std::move(other));
    }
  }
  return ServeNoRoute(c);
}

net::awaitable<void> Engine::ServeNoRoute(Context& c) const {
  // No route for this method and path: the engine-wide handlers, then the not-found handler,
  // with 404 preset. When nothing answered and the status is still 404, a plain text answer.
  c.Reset(&impl_->all_no_route, {}, {});
  // Set before the chain runs, so that its handlers see 404 and may replace it.
  c.Writer().WriteHeader(404);
  co_await c.Next();
  // Asked for after the chain, since a handler may have replaced the writer.
  ResponseWriter& w = c.Writer();
  if (w.Written()) co_return;
  if (w.Status() == 404) {
    w.Header().set(http::field::content_type, "text/plain");
    (void)co_await w.Write(kDefault404Body);
    co_return;
  }
  // A handler chose another status but wrote nothing, so only the head goes out, as with 204.
  co_await w.WriteHeaderNow();
}

}  // namespace svc::router
