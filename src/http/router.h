#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/task.h"
#include "http/request.h"
#include "http/response.h"

namespace kestro::http {

// A route handler: a coroutine on the connection's I/O loop. It fills the Response (or streams
// it) and never blocks the loop: network waits are awaited, blocking library calls go through
// core::Blocking. `req.ctx` ends at the request's deadline and when the client goes away.
using Handler = std::function<core::Task<void>(Request&, Response&)>;

class Router;
struct Route;

// Continues a middleware chain: `co_await next();`. Awaiting it more than once runs the rest of
// the chain once.
class Next {
 public:
  core::Task<void> operator()() const;

 private:
  friend class Router;
  struct Chain;
  explicit Next(Chain* chain) : chain_(chain) {}
  Chain* chain_;
};

// A middleware either answers (and does not await next) or awaits next and may look at the
// answer afterwards.
using Middleware = std::function<core::Task<void>(Request&, Response&, Next)>;

// Per-route settings.
struct RouteOptions {
  // The route's deadline after the request was read, when it differs from the server's
  // `handler_timeout` (zero: the server's). Long polls and streams name their own.
  core::Duration timeout{0};
};

// Routes sharing a path prefix and middleware. Cheap handle into its Router.
class RouteGroup {
 public:
  // A nested group: the prefix is appended, the middleware of this group runs first.
  RouteGroup Group(std::string_view prefix) const;
  // Adds middleware for every route of this group and its nested groups, registered before or
  // after this call.
  void Use(Middleware middleware) const;

  // Registers `pattern` (relative to the group's prefix). Segments starting with ':' are path
  // parameters; a last segment '*' or '*name' matches the rest of the path, which it holds
  // with its leading '/'.
  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              RouteOptions options = {}) const;
  void Get(std::string_view p, Handler h, RouteOptions o = {}) const { Handle("GET", p, h, o); }
  void Post(std::string_view p, Handler h, RouteOptions o = {}) const { Handle("POST", p, h, o); }
  void Put(std::string_view p, Handler h, RouteOptions o = {}) const { Handle("PUT", p, h, o); }
  void Patch(std::string_view p, Handler h, RouteOptions o = {}) const { Handle("PATCH", p, h, o); }
  void Delete(std::string_view p, Handler h, RouteOptions o = {}) const {
    Handle("DELETE", p, h, o);
  }

  const std::string& Prefix() const { return prefix_; }

  struct Data;  // the group's middleware and parent, kept by the router

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix, std::shared_ptr<Data> data)
      : router_(router), prefix_(std::move(prefix)), data_(std::move(data)) {}

  Router* router_;
  std::string prefix_;
  std::shared_ptr<Data> data_;
};

// Method + path routing with groups and middleware. Built before serving, then read-only:
// registration while a server uses the router is not allowed.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Global middleware: runs for every request, matched or not, before group middleware.
  void Use(Middleware middleware);
  RouteGroup Group(std::string_view prefix);
  RouteGroup& Root() { return root_; }

  void Handle(std::string_view method, std::string_view pattern, Handler handler,
              RouteOptions options = {}) {
    root_.Handle(method, pattern, std::move(handler), options);
  }
  void Get(std::string_view p, Handler h, RouteOptions o = {}) { root_.Get(p, h, o); }
  void Post(std::string_view p, Handler h, RouteOptions o = {}) { root_.Post(p, h, o); }
  void Put(std::string_view p, Handler h, RouteOptions o = {}) { root_.Put(p, h, o); }
  void Patch(std::string_view p, Handler h, RouteOptions o = {}) { root_.Patch(p, h, o); }
  void Delete(std::string_view p, Handler h, RouteOptions o = {}) { root_.Delete(p, h, o); }

  // Where handler faults are logged (default: the process-wide logger).
  void SetLogger(core::Logger logger);

  // Replaces the answer for unmatched requests (default: 404 "route_not_found").
  void SetNotFound(Handler handler, RouteOptions options = {});

  // Finds the route for `req.method` and `req.raw_path`, filling `req.params` and `req.route`;
  // the not-found route when nothing matches (a known path with another method included).
  const Route& Match(Request& req) const;
  // Runs the route's middleware chain and handler. A handler or middleware that throws leaves
  // a 500 "unknown_error" answer carrying the exception's text; yields false in that case.
  core::Task<bool> Serve(const Route& route, Request& req, Response& res) const;
  const RouteOptions& OptionsOf(const Route& route) const;

 private:
  friend class RouteGroup;
  friend class Next;
  struct Impl;
  void Add(const RouteGroup& group, std::string_view method, std::string_view pattern,
           Handler handler, RouteOptions options);
  void Freeze() const;

  std::unique_ptr<Impl> impl_;
  RouteGroup root_;
};

}  // namespace kestro::http
