/*
 * Stores routes in one segment tree per method, finds the route for a request and runs its
 * middleware around the handler. Registration extends the tree and aborts the process on a
 * conflict. The first Match or Serve freezes the router: each route's middleware is flattened once
 * into a list of pointers, so registration has to be finished by then. Match fills the request's
 * parameters, and Serve walks the list through Next and turns an exception into a 500 answer.
 */
#include "http/router.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "core/strings.h"

namespace kestro::http {

struct RouteGroup::Data {
  // Null for the root group, which ends the walk in Flatten.
  std::shared_ptr<Data> parent;
  std::vector<Middleware> middleware;
};

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  RouteOptions options;
  // Shared ownership keeps the group's middleware alive after the RouteGroup handles are gone;
  // `chain` points into it.
  std::shared_ptr<RouteGroup::Data> group;
  // Global, then outer-group to inner-group middleware; filled when the router is frozen.
  std::vector<const Middleware*> chain;
};

namespace {

// One position in a method's tree, reached by the segments before it. The Route pointers don't
// own: the routes belong to Router::Impl. `route` ends a path here, while `wildcard` takes
// whatever follows, so both may be set on the same node.
struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::string param_name;
  std::unique_ptr<Node> param;
  std::string wildcard_name;
  Route* wildcard = nullptr;
  Route* route = nullptr;
};

// Conflicts are programming errors found at registration, so the process stops. The precisions in
// the format are needed because a string_view need not end in a null character.
[[noreturn]] void RouteConflict(std::string_view what, std::string_view method,
                                std::string_view pattern) {
  std::fprintf(stderr, "http router: %.*s: %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(method.size()), method.data(), static_cast<int>(pattern.size()),
               pattern.data());
  std::abort();
}

// Splits "/a/b" into {"a", "b"}; "/" into {}; "/a/" into {"a", ""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path == "/") return out;
  if (path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

using Found = std::vector<std::pair<std::string_view, std::string>>;

// Searches depth first from segment `i`, trying static children, then the parameter, then the
// wildcard, and falls back to the next choice when a deeper level fails. `found` holds the
// captures of the current path only; its names are views into the nodes.
const Route* MatchNode(const Node& node, const std::vector<std::string_view>& segs, std::size_t i,
                       Found& found) {
  if (i == segs.size()) {
    if (node.route != nullptr) return node.route;
    if (node.wildcard != nullptr) {
      found.emplace_back(node.wildcard_name, std::string());
      return node.wildcard;
    }
    return nullptr;
  }
  for (const auto& [text, child] : node.statics) {
    if (text == segs[i]) {
      if (const Route* r = MatchNode(*child, segs, i + 1, found)) return r;
    }
  }
  // A parameter needs a non-empty segment, so "/tools/", split into "tools" and "", doesn't match
  // "/tools/:name".
  if (node.param && !segs[i].empty()) {
    found.emplace_back(node.param_name, std::string(segs[i]));
    if (const Route* r = MatchNode(*node.param, segs, i + 1, found)) return r;
    // The capture of a failed branch must go, or the wildcard below would report a parameter that
    // isn't in its pattern.
    found.pop_back();
  }
  if (node.wildcard != nullptr) {
    std::string rest;
    for (std::size_t j = i; j < segs.size(); ++j) {
      rest.push_back('/');
      rest.append(segs[j]);
    }
    found.emplace_back(node.wildcard_name, std::move(rest));
    return node.wildcard;
  }
  return nullptr;
}

core::Task<void> NotFound(Request&, Response& res) {
  res.SetError(404, "route_not_found", "requested route is not found or method is not allowed");
  co_return;
}

}  // namespace

// Progress of one Serve call, shared by every copy of Next through a pointer. It lives in Serve's
// coroutine frame, so a Next must not be awaited after Serve has ended.
struct Next::Chain {
  const std::vector<const Middleware*>* middleware;
  const Handler* handler;
  Request* req;
  Response* res;
  std::size_t index = 0;
};

core::Task<void> Next::operator()() const {
  // A captureless coroutine: it keeps only the chain, so a Next copy may end before it runs.
  return [](Chain* chain) -> core::Task<void> {
    Chain& c = *chain;
    if (c.index < c.middleware->size()) {
      // The index moves on before the call, so the Next given to this middleware starts at the one
      // after it.
      const Middleware& mw = *(*c.middleware)[c.index++];
      co_await mw(*c.req, *c.res, Next(chain));
    } else if (c.index == c.middleware->size()) {
      // Moving the index past the end makes further calls do nothing. With two middlewares the
      // handler runs at index 2 and leaves 3.
      ++c.index;
      co_await (*c.handler)(*c.req, *c.res);
    }
  }(chain_);
}

struct Router::Impl {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees;  // one per method
  std::vector<std::unique_ptr<Route>> routes;
  std::vector<Middleware> global;
  Route not_found;
  core::Logger log = core::DefaultLogger();
  mutable std::once_flag frozen;

  // Creates the tree of a new method, for registration. Matching uses FindTree, which changes
  // nothing and yields null for a method without routes.
  Node& Tree(std::string_view method) {
    for (auto& [m, tree] : trees) {
      if (m == method) return *tree;
    }
    trees.emplace_back(std::string(method), std::make_unique<Node>());
    return *trees.back().second;
  }
  const Node* FindTree(std::string_view method) const {
    for (const auto& [m, tree] : trees) {
      if (m == method) return tree.get();
    }
    return nullptr;
  }
  // Parent links lead from the inner group outwards, so the groups are collected first and read
  // backwards to put outer middleware first. The stored pointers refer to vector elements, which a
  // later Use could move.
  void Flatten(Route& route) const {
    route.chain.clear();
    for (const auto& mw : global) route.chain.push_back(&mw);
    std::vector<const RouteGroup::Data*> groups;
    for (auto* g = route.group.get(); g != nullptr; g = g->parent.get()) groups.push_back(g);
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      for (const auto& mw : (*it)->middleware) route.chain.push_back(&mw);
    }
  }
};

RouteGroup RouteGroup::Group(std::string_view prefix) const {
  auto data = std::make_shared<Data>();
  data->parent = data_;
  return RouteGroup(router_, core::JoinPath(prefix_, prefix), std::move(data));
}

void RouteGroup::Use(Middleware middleware) const {
  data_->middleware.push_back(std::move(middleware));
}

void RouteGroup::Handle(std::string_view method, std::string_view pattern, Handler handler,
                        RouteOptions options) const {
  router_->Add(*this, method, pattern, std::move(handler), options);
}

// The root group keeps `this`, as do the groups made from it, so the router must outlive its group
// handles. The not-found route gets no group, which leaves it with global middleware only.
Router::Router()
    : impl_(std::make_unique<Impl>()),
      root_(this, std::string(), std::make_shared<RouteGroup::Data>()) {
  impl_->not_found.handler = NotFound;
}

Router::~Router() = default;

void Router::SetLogger(core::Logger logger) { impl_->log = std::move(logger); }

void Router::Use(Middleware middleware) { impl_->global.push_back(std::move(middleware)); }

RouteGroup Router::Group(std::string_view prefix) { return root_.Group(prefix); }

void Router::SetNotFound(Handler handler, RouteOptions options) {
  impl_->not_found.handler = std::move(handler);
  impl_->not_found.options = options;
}

// Walks the tree along the full pattern, adding nodes where they are missing, and hangs the route
// on the last one. Ownership goes to `routes` only once the conflict checks are passed.
void Router::Add(const RouteGroup& group, std::string_view method, std::string_view pattern,
                 Handler handler, RouteOptions options) {
  std::string full = core::JoinPath(group.prefix_, pattern);
  auto route = std::make_unique<Route>();
  route->method.assign(method);
  route->pattern = full;
  route->handler = std::move(handler);
  route->options = options;
  route->group = group.data_;

  Node* node = &impl_->Tree(method);
  auto segs = SplitPath(full);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == '*') {
      if (i + 1 != segs.size()) RouteConflict("wildcard must be the last segment", method, full);
      if (node->wildcard != nullptr) RouteConflict("duplicate route", method, full);
      // A bare "*" is captured under the name "*".
      node->wildcard_name = seg.size() > 1 ? std::string(seg.substr(1)) : std::string("*");
      node->wildcard = route.get();
      impl_->routes.push_back(std::move(route));
      return;
    }
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        // A node has a single parameter name, so "/a/:x" and "/a/:y/b" can't both be registered
        // for one method.
        RouteConflict("conflicting parameter names", method, full);
      }
      node = node->param.get();
      continue;
    }
    Node* next = nullptr;
    for (auto& [text, child] : node->statics) {
      if (text == seg) next = child.get();
    }
    if (next == nullptr) {
      node->statics.emplace_back(std::string(seg), std::make_unique<Node>());
      next = node->statics.back().second.get();
    }
    node = next;
  }
  if (node->route != nullptr) RouteConflict("duplicate route", method, full);
  node->route = route.get();
  impl_->routes.push_back(std::move(route));
}

void Router::Freeze() const {
  // Requests may arrive on several threads at once; call_once lets one build the chains while the
  // others wait for it.
  std::call_once(impl_->frozen, [this] {
    for (auto& route : impl_->routes) impl_->Flatten(*route);
    impl_->Flatten(impl_->not_found);
  });
}

const Route& Router::Match(Request& req) const {
  Freeze();
  // Clearing first means an unmatched request carries no parameters or route from an earlier
  // match.
  req.params.Clear();
  req.route.clear();
  const Node* tree = impl_->FindTree(req.method);
  // This also catches the asterisk form, whose raw path is "*" and has no leading slash.
  if (tree == nullptr || req.raw_path.empty() || req.raw_path.front() != '/') {
    return impl_->not_found;
  }
  auto segs = SplitPath(req.raw_path);
  // Segments are matched decoded, so an escaped '/' stays inside its segment.
  std::vector<std::string> decoded;
  if (req.raw_path.find('%') != std::string::npos) {
    // Sized in full before any view is taken: growing the vector later could move the strings and
    // leave the views in `segs` dangling.
    decoded.resize(segs.size());
    for (std::size_t i = 0; i < segs.size(); ++i) {
      PercentDecode(segs[i], decoded[i], false, false);
      segs[i] = decoded[i];
    }
  }
  Found found;
  const Route* route = MatchNode(*tree, segs, 0, found);
  if (route == nullptr) return impl_->not_found;
  for (auto& [name, value] : found) req.params.Add(std::string(name), std::move(value));
  req.route = route->pattern;
  return *route;
}

const RouteOptions& Router::OptionsOf(const Route& route) const { return route.options; }

core::Task<bool> Router::Serve(const Route& route, Request& req, Response& res) const {
  Freeze();
  Next::Chain chain{&route.chain, &route.handler, &req, &res};
  std::string failure;
  bool cancelled = false;
  try {
    Next next(&chain);
    co_await next();
    co_return true;
  } catch (const std::exception& e) {
    failure = e.what();
    // A cancellation isn't logged as a handler failure, but it still yields the 500 answer and
    // false.
    cancelled = core::IsCancellation(e, req.ctx);
  } catch (...) {
    failure = "unknown exception";
  }
  if (!cancelled) {
    impl_->log.Error("handler failed",
                     {{"method", req.method}, {"path", req.path}, {"error", failure}});
  }
  // Headers set before the failure described another answer, so they are dropped before SetError
  // adds its Content-Type.
  res.headers.Clear();
  res.SetError(500, "unknown_error", failure);
  co_return false;
}

}  // namespace kestro::http
