/*
 * Builds the HTTP middleware that runs around the API handlers: cross-origin checks, request
 * logging with a server span, a JSON content-type check, bearer authentication with rate limiting,
 * and a pass-through usage step. Each factory returns a closure over its settings, and every step
 * but the usage one runs as a coroutine that either awaits `next` or writes an answer and returns,
 * which ends the chain there. The steps share state through `req.ctx`: the logging step puts its
 * span and sink there, and the credential step starts its own span from that context, then adds
 * the raw credential and the caller's identity for the handlers.
 */
#include "api/middleware.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <chrono>
#include <exception>
#include <utility>

#include "api/errors.h"
#include "api/handler.h"
#include "api/request_data.h"
#include "core/strings.h"
#include "http/request.h"
#include "http/response.h"

namespace kestro::api {

namespace {

// substr clamps to the length of `s`, so a text shorter than the prefix compares unequal instead
// of throwing.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Allowed origins, prepared once.
struct CorsPolicy {
  CorsOptions options;
  bool allow_all = false;
  std::vector<std::string> exact;                             // lower-case
  std::vector<std::pair<std::string, std::string>> patterns;  // lower-case prefix and suffix
  std::string methods;
  std::string headers;
  std::string exposed;
  std::string max_age;

  // Compares in lower case, because the stored entries were lower-cased when the policy was built.
  // Exact entries are tried first, then each prefix and suffix pair.
  bool Allows(std::string_view origin) const {
    if (allow_all) return true;
    std::string o = core::Lower(origin);
    if (std::find(exact.begin(), exact.end(), o) != exact.end()) return true;
    for (const auto& [prefix, suffix] : patterns) {
      if (o.size() >= prefix.size() + suffix.size() && StartsWith(o, prefix) &&
          o.compare(o.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return true;
      }
    }
    return false;
  }

  void SetOriginHeaders(std::string_view origin, http::Response& res) const {
    if (allow_all) {
      res.headers.Set("Access-Control-Allow-Origin", "*");
    } else {
      // The answer now depends on the request's Origin, so Vary tells caches not to serve it to
      // another origin.
      res.headers.Set("Access-Control-Allow-Origin", origin);
      res.headers.Add("Vary", "Origin");
    }
    if (options.allow_credentials) res.headers.Set("Access-Control-Allow-Credentials", "true");
  }
};

// The CORS step of one request; the policy is held by value so that the coroutine owns it.
core::Task<void> ApplyCors(std::shared_ptr<const CorsPolicy> policy, http::Request& req,
                           http::Response& res, http::Next next) {
  std::string_view origin = req.Header("Origin");
  // Without an Origin header there is nothing to check, and the request passes on without CORS
  // headers.
  if (origin.empty()) {
    co_await next();
    co_return;
  }
  // A same-origin request carries Origin too; CORS does not apply to it.
  std::string_view host = req.Header("Host");
  if (!host.empty() &&
      (origin == "http://" + std::string(host) || origin == "https://" + std::string(host))) {
    co_await next();
    co_return;
  }
  // Returning without `next` keeps a refused origin from reaching the handler at all.
  if (!policy->Allows(origin)) {
    res.SetError(403, "forbidden", "origin is not allowed");
    co_return;
  }
  // Set before `next` runs, so the headers are already in place when a later step writes its
  // answer.
  policy->SetOriginHeaders(origin, res);
  // An OPTIONS request from an allowed foreign origin is answered here in full and never reaches
  // the router's handler.
  if (req.method == "OPTIONS") {
    if (!policy->methods.empty()) {
      res.headers.Set("Access-Control-Allow-Methods", policy->methods);
    }
    if (!policy->headers.empty()) {
      res.headers.Set("Access-Control-Allow-Headers", policy->headers);
    }
    res.headers.Set("Access-Control-Max-Age", policy->max_age);
    if (policy->options.allow_private_network &&
        core::EqualFold(req.Header("Access-Control-Request-Private-Network"), "true")) {
      res.headers.Set("Access-Control-Allow-Private-Network", "true");
    }
    res.status = policy->options.options_response_status_code;
    res.body.clear();
    co_return;
  }
  if (!policy->exposed.empty()) {
    res.headers.Set("Access-Control-Expose-Headers", policy->exposed);
  }
  co_await next();
}

// Wraps the rest of the chain: it swaps in a context holding the span, awaits `next`, turns an
// escaped exception into an answer, and puts the old context back. The span is not ended here but
// in the finish callback, which shares ownership of it.
core::Task<void> LogRequest(core::Logger logger, Span::Sink sink, http::Request& req,
                            http::Response& res, http::Next next) {
  const core::Context before = req.ctx;
  // Copied because the finish callback keeps these values and can run after this coroutine has
  // returned.
  std::string ip = req.remote_address;
  std::string method = req.method;
  std::string path = req.path;
  logger.Debug("Client connected", {{"ip", ip}, {"method", method}, {"path", path}});

  // The server span, named after the matched route (the path when no route matched).
  const std::string route = req.route.empty() ? req.path : req.route;
  auto span = std::make_shared<Span>(route, nullptr, sink);
  span->SetAttribute("http.route", route);
  if (auto tp = req.Header("traceparent"); !tp.empty()) {
    span->SetAttribute("traceparent", std::string(tp));
  }
  // Has to happen before `next`, since inner steps find the span and its sink through this
  // context.
  req.ctx =
      req.ctx.WithValue(std::string(kSpanSinkKey), sink).WithValue(std::string(kSpanKey), span);

  // The final answer is logged once it is complete, streamed answers included.
  res.OnFinish([logger, span, ip, method, path](const http::Response& final_res) {
    span->SetAttribute("http.status_code", std::to_string(final_res.status));
    // The body is logged for error answers only, with its URLs redacted; other answers log just
    // their status.
    if (final_res.status >= 400) {
      logger.Error("Client disconnected", {{"ip", ip},
                                           {"method", method},
                                           {"path", path},
                                           {"status", final_res.status},
                                           {"body", core::RedactURLsIn(final_res.body)}});
    } else {
      logger.Debug("Client disconnected",
                   {{"ip", ip}, {"method", method}, {"path", path}, {"status", final_res.status}});
    }
    span->End();
  });

  // An empty `fault` means that nothing was thrown, which is why an exception with an empty
  // message gets a placeholder text below.
  std::string fault;
  bool cancelled = false;
  try {
    co_await next();
  } catch (const std::exception& e) {
    cancelled = core::IsCancellation(e, req.ctx);
    fault = e.what();
    if (fault.empty()) fault = "exception";
  } catch (...) {
    fault = "unknown exception";
  }
  // Tested before `fault`, because a cancellation also fills `fault` with its message and would
  // otherwise be answered as a 500.
  if (cancelled) {
    // Not a fault: the request ran out of time (or was cancelled) while it waited.
    WriteError(res, ForRequest(req.ctx.Err().error(), req.ctx), span.get());
  } else if (!fault.empty()) {
    span->RecordError("panic: " + fault);
    span->SetStatus("panic: " + fault);
    logger.Error("panic: " + fault);
    // Headers set for the answer that failed, such as its content type, must not accompany the
    // error body.
    res.headers.Clear();
    res.SetError(500, "unknown_error", "unexpected error, check logs for more details: " + fault);
  }
  // Reached after a fault too, since both catch clauses above swallow the exception.
  req.ctx = before;
}

core::Task<void> RequireJSONBody(http::Request& req, http::Response& res, http::Next next) {
  // Decided by method alone: a POST without a body still needs the content type.
  const bool has_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  // A substring search lets parameters through, as in "application/json; charset=utf-8". The match
  // is case-sensitive.
  if (has_body && req.path.find("/mcp") == std::string::npos &&
      req.Header("Content-Type").find("application/json") == std::string_view::npos) {
    res.SetError(415, "unsupported_media_type", "Content-Type must be application/json");
    co_return;
  }
  co_await next();
}

// What the credential step shares between requests.
struct CredentialCheck {
  // When null, every request that gets as far as authentication is refused with 401.
  std::shared_ptr<Authenticator> authenticator;
  // When null, no rate limit applies.
  std::shared_ptr<ratelimit::RateLimiter> limiter;
  core::Logger logger;
};

// Runs in a fixed order: extract the credential, authenticate it, consult the limiter, store the
// identity, call `next`. Any failure answers through `refuse` and stops the chain.
core::Task<void> CheckCredential(std::shared_ptr<const CredentialCheck> check, http::Request& req,
                                 http::Response& res, http::Next next) {
  auto span = StartSpan(req.ctx, "CredentialMiddleware");
  // Ends the span and writes the answer but does not leave the coroutine, so each use must be
  // followed by co_return.
  auto refuse = [&](const Error& err) {
    span->SetStatus(err.Message());
    span->End();
    res.SetError(err.Status(), err.Name(), err.Message());
  };
  auto header = req.headers.Find("Authorization");
  if (!header) {
    refuse(Error(401, "invalid_authorization", "Missing Authorization header"));
    co_return;
  }
  // The scheme is optional and case-sensitive: "Bearer abc" yields "abc", while a value without
  // that prefix is taken whole as the credential.
  std::string_view credential = *header;
  // Header values arrive without trailing white space: "Bearer   " reads as "Bearer".
  if (StartsWith(credential, "Bearer ")) {
    credential.remove_prefix(7);
  } else if (credential == "Bearer") {
    credential = {};
  }
  if (credential.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) {
    refuse(Error(401, "invalid_authorization", "Invalid Authorization header format"));
    co_return;
  }
  // Stored before authentication so the authenticator's context holds it too. Permission checks
  // later read it back through NewRequestData.
  req.ctx = req.ctx.WithValue(std::string(kRawCredentialKey), std::string(credential));

  // Starts as an error, so a missing authenticator falls into the refusal below rather than
  // letting the request through.
  core::Result<binding::CallerIdentity> caller =
      core::Error("no credential validation is configured");
  if (check->authenticator)
    caller = co_await check->authenticator->Authenticate(req.ctx, credential);
  // The detailed cause goes to the span only; the client gets the same general answer for every
  // authentication failure.
  if (!caller.ok()) {
    span->RecordError(caller.error().Message());
    refuse(ErrorForAnswer(identity::kErrInvalidAuthorization.ToError()));
    co_return;
  }
  // The limit is counted per account. OK is asked first and Increase follows only on admission, so
  // refused requests do not add to the count.
  if (check->limiter) {
    if (!co_await check->limiter->OK(req.ctx, caller->account_id)) {
      check->logger.Warn("Kestro rate limit exceeded", {{"tenant_id", caller->tenant_id},
                                                        {"project_id", caller->project_id},
                                                        {"account_id", caller->account_id}});
      refuse(kErrRateLimitExceeded);
      co_return;
    }
    co_await check->limiter->Increase(req.ctx, caller->account_id);
  }
  check->logger.Debug("Incoming request authorized", {{"account_id", caller->account_id},
                                                      {"project_id", caller->project_id},
                                                      {"tenant_id", caller->tenant_id}});
  req.ctx = req.ctx.WithValue(std::string(kCallerIdentityKey), *caller);
  // Ended before `next` so that the span measures the credential check and not the handler.
  span->End();
  co_await next();
}

}  // namespace

// Validates every origin up front and sorts it into the allow-all flag, the exact list or the
// patterns. The first bad entry fails the whole construction.
core::Result<http::Middleware> NewCorsMiddleware(CorsOptions options) {
  auto policy = std::make_shared<CorsPolicy>();
  std::vector<std::string> schemas = {"http://", "https://"};
  if (options.allow_browser_extensions) {
    for (auto s : {"chrome-extension://", "safari-extension://", "moz-extension://",
                   "ms-browser-extension://"}) {
      schemas.emplace_back(s);
    }
  }
  if (options.allow_websockets) {
    schemas.emplace_back("ws://");
    schemas.emplace_back("wss://");
  }
  if (options.allow_files) schemas.emplace_back("file://");
  for (const auto& custom : options.custom_schemas) {
    if (custom.empty()) continue;
    schemas.push_back(
        core::Lower(custom.find("://") == std::string::npos ? custom + "://" : custom));
  }
  for (const auto& origin : options.allow_origins) {
    // A bare "*" skips the checks below, so it is accepted even when allow_wildcard is false.
    // Later entries are still validated.
    if (origin == "*") {
      policy->allow_all = true;
      continue;
    }
    std::string o = core::Lower(origin);
    bool schema_ok = std::any_of(schemas.begin(), schemas.end(),
                                 [&](const std::string& s) { return StartsWith(o, s); });
    auto star = o.find('*');
    if (!schema_ok || (star != std::string::npos && !options.allow_wildcard)) {
      return core::Error("bad origin: origins must contain '*' or include " +
                         core::Join(schemas, ","));
    }
    if (star == std::string::npos) {
      policy->exact.push_back(std::move(o));
    } else if (o.find('*', star + 1) != std::string::npos) {
      return core::Error("bad origin: only one * is allowed: " + origin);
    } else {
      policy->patterns.emplace_back(o.substr(0, star), o.substr(star + 1));
    }
  }
  policy->methods = core::Join(options.allow_methods, ",");
  policy->headers = core::Join(options.allow_headers, ",");
  policy->exposed = core::Join(options.expose_headers, ",");
  // The header takes whole seconds, so the default of 12 hours becomes "43200".
  policy->max_age =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.max_age).count());
  // Moved last, because the loops and joins above still read from `options`.
  policy->options = std::move(options);

  // All requests share this policy, which is const from here on.
  return http::Middleware([policy = std::shared_ptr<const CorsPolicy>(std::move(policy))](
                              http::Request& req, http::Response& res, http::Next next) {
    return ApplyCors(policy, req, res, next);
  });
}

http::Middleware RequestLoggingMiddleware(core::Logger logger, Span::Sink sink) {
  // The lambda is not a coroutine itself: it hands copies to LogRequest, whose frame keeps them
  // across suspensions independently of the closure.
  return [logger, sink](http::Request& req, http::Response& res, http::Next next) {
    return LogRequest(logger, sink, req, res, next);
  };
}

http::Middleware JSONContentTypeMiddleware() {
  return [](http::Request& req, http::Response& res, http::Next next) {
    return RequireJSONBody(req, res, next);
  };
}

http::Middleware CredentialMiddleware(std::shared_ptr<Authenticator> authenticator,
                                      std::shared_ptr<ratelimit::RateLimiter> limiter,
                                      core::Logger logger) {
  auto check = std::make_shared<const CredentialCheck>(
      CredentialCheck{std::move(authenticator), std::move(limiter), std::move(logger)});
  return [check](http::Request& req, http::Response& res, http::Next next) {
    return CheckCredential(check, req, res, next);
  };
}

http::Middleware UsageMiddleware() {
  // Returns the task of `next` directly, so this step adds no coroutine of its own.
  return [](http::Request&, http::Response&, http::Next next) { return next(); };
}

}  // namespace kestro::api
