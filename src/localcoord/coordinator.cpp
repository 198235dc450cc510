#include "localcoord/coordinator.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <utility>

#include "http/request.h"
#include "http/response.h"

namespace kestro::localcoord {

namespace json = boost::json;

namespace {

// Longest state, code and provider error accepted from a redirect; real ones are far shorter.
constexpr std::size_t kMaxStateLength = 1024;
constexpr std::size_t kMaxCodeLength = 4096;
constexpr std::size_t kMaxProviderErrorLength = 256;

constexpr std::string_view kInvalidKey = "invalid API key";

constexpr std::string_view kPageDone =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Kestro</title></head>"
    "<body><p>Authorization complete, you can close this window.</p></body></html>\n";
constexpr std::string_view kPageRefused =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Kestro</title></head>"
    "<body><p>Authorization was not granted, you can close this window.</p></body></html>\n";

// The key of an "Authorization: Bearer <key>" header; empty when there is none.
std::string_view BearerKey(const http::Request& req) {
  std::string_view value = req.Header("Authorization");
  constexpr std::string_view kScheme = "bearer";
  if (value.size() <= kScheme.size()) return {};
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return {};
  }
  value.remove_prefix(kScheme.size());
  if (value.front() != ' ' && value.front() != '\t') return {};
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// Answers that name a caller or carry a code must not be kept by any cache on the way.
void NoStore(http::Response& res) { res.headers.Set("Cache-Control", "no-store"); }

void Envelope(http::Response& res, int status, int code, std::string_view msg, json::value data) {
  res.SetJson(status, json::object{{"code", code}, {"msg", msg}, {"data", std::move(data)}});
  NoStore(res);
}

void Page(http::Response& res, int status, std::string_view html) {
  res.SetText(status, html, "text/html; charset=utf-8");
  NoStore(res);
  // A static page: nothing to load, nothing to frame, and the code in the address stays here.
  res.headers.Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  res.headers.Set("Referrer-Policy", "no-referrer");
  res.headers.Set("X-Content-Type-Options", "nosniff");
}

// One answer of the finish poll; the HTTP status is always 200, "code" decides.
void SetFinishAnswer(http::Response& res, const std::optional<Redirect>& redirect) {
  json::object body;
  if (!redirect) {
    body = {{"code", 408}, {"data", ""}};
  } else if (redirect->granted) {
    body = {{"code", 200}, {"data", redirect->value}};
  } else {
    body = {{"code", 400}, {"data", redirect->value}};
  }
  res.SetJson(200, body);
  NoStore(res);
}

std::string JoinPath(std::string_view prefix, std::string_view path) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return std::string(prefix) + std::string(path);
}

}  // namespace

core::Result<Options> Options::FromConfig(const config::CoordinatorConfig& config) {
  Options o;
  if (config.keys_file.empty()) {
    KESTRO_ASSIGN_OR_RETURN(o.keys_file, DefaultKeysFile());
  } else {
    o.keys_file = config.keys_file;
  }
  o.finish_timeout = config.finish_timeout;
  o.max_workers = config.max_workers;
  return o;
}

LocalCoordinator::LocalCoordinator(Options options, std::unique_ptr<KeyStore> keys,
                                   core::Logger logger)
    : options_(std::move(options)),
      keys_(std::move(keys)),
      logger_(std::move(logger)),
      codes_(PendingCodesOptions{options_.finish_timeout, options_.code_lifetime,
                                 options_.max_pending_codes, options_.now}) {}

LocalCoordinator::~LocalCoordinator() = default;

core::Result<std::shared_ptr<LocalCoordinator>> Open(Options options, core::Logger logger,
                                                     std::ostream& out) {
  if (options.finish_timeout <= core::Duration::zero()) {
    return core::Error("coordinator finish timeout must be positive");
  }
  if (options.max_workers < 0) return core::Error("coordinator worker limit must not be negative");
  KESTRO_ASSIGN_OR_RETURN(OpenedKeys opened, KeyStore::Open(options.keys_file));
  logger = logger.With({{"component", "localcoord.LocalCoordinator"}});
  if (opened.created_key) {
    // Shown here once and never again: only the digest is kept.
    out << "Local coordinator admin API key (shown once): " << *opened.created_key << "\n"
        << "Only its SHA-256 digest is kept, in " << opened.store->path()
        << "; to rotate the key, stop the engine, delete that file and start the engine again."
        << std::endl;
    logger.Info("Created the local coordinator admin API key",
                {{"keys_file", opened.store->path()}});
  }
  return std::shared_ptr<LocalCoordinator>(
      new LocalCoordinator(std::move(options), std::move(opened.store), std::move(logger)));
}

core::Result<std::shared_ptr<LocalCoordinator>> Open(const config::CoordinatorConfig& config,
                                                     core::Logger logger, std::ostream& out) {
  KESTRO_ASSIGN_OR_RETURN(Options options, Options::FromConfig(config));
  return Open(std::move(options), std::move(logger), out);
}

core::Result<std::string> LocalCoordinator::AddKey(binding::CallerIdentity identity,
                                                   std::vector<std::string> permissions) {
  return keys_->Add(std::move(identity), std::move(permissions));
}

void LocalCoordinator::Stop() { codes_.Stop(); }

Paths Paths::FromConfig(const config::CloudConfig& cloud) {
  Paths p;
  p.validate = cloud.validate_path;
  p.check_permission = cloud.check_permission_path;
  p.callback = cloud.oauth.callback_path;
  p.finish = cloud.oauth.finish_auth_path;
  return p;
}

void LocalCoordinator::Mount(http::Router& router, std::string_view prefix, const Paths& paths) {
  std::shared_ptr<LocalCoordinator> self = shared_from_this();

  // The validation envelope: the HTTP status is always 200, "code" decides.
  router.Get(JoinPath(prefix, paths.validate), [self](http::Request& req, http::Response& res) {
    std::string_view key = BearerKey(req);
    auto record = key.empty() ? std::nullopt : self->keys_->Find(key);
    if (!record) {
      Envelope(res, 200, 401, kInvalidKey, nullptr);
      return;
    }
    const binding::CallerIdentity& id = record->identity;
    json::object data{{"customer_id", id.CustomerID},
                      {"tenant_id", id.TenantID},
                      {"project_id", id.ProjectID},
                      {"account_id", id.AccountID}};
    if (id.UserID) data["UserID"] = *id.UserID;
    Envelope(res, 200, 200, "ok", std::move(data));
  });

  router.Get(JoinPath(prefix, paths.check_permission),
             [self](http::Request& req, http::Response& res) {
               std::string_view op = req.Query("op");
               if (op != kPermissionRead && op != kPermissionUpdate) {
                 Envelope(res, 400, 400, "unknown operation", nullptr);
                 return;
               }
               std::string_view key = BearerKey(req);
               auto record = key.empty() ? std::nullopt : self->keys_->Find(key);
               if (!record || !record->Permits(op)) {
                 Envelope(res, 403, 403, "permission denied", nullptr);
                 return;
               }
               Envelope(res, 200, 200, "ok", nullptr);
             });

  router.Get(JoinPath(prefix, paths.worker_limit), [self](http::Request& req, http::Response& res) {
    std::string_view key = BearerKey(req);
    auto record = key.empty() ? std::nullopt : self->keys_->Find(key);
    if (!record) {
      Envelope(res, 401, 401, kInvalidKey, nullptr);
      return;
    }
    Envelope(res, 200, 200, "ok", json::object{{"max", self->options_.max_workers}});
  });

  // The provider's redirect after the user's consent. Neither the state nor the code is logged:
  // together with the finish endpoint, either one is enough to take the user's authorization.
  router.Get(JoinPath(prefix, paths.callback), [self](http::Request& req, http::Response& res) {
    std::string_view state = req.Query("state");
    std::string_view code = req.Query("code");
    std::string_view provider_error = req.Query("error");
    if (state.empty() || state.size() > kMaxStateLength) {
      Page(res, 400, "Missing or invalid state parameter.\n");
      return;
    }
    Redirect redirect;
    if (!provider_error.empty()) {
      redirect.value = std::string(provider_error.substr(0, kMaxProviderErrorLength));
    } else if (code.empty() || code.size() > kMaxCodeLength) {
      Page(res, 400, "Missing or invalid code parameter.\n");
      return;
    } else {
      redirect.granted = true;
      redirect.value = std::string(code);
    }
    bool granted = redirect.granted;
    auto st = self->codes_.Put(std::string(state), std::move(redirect));
    if (!st.ok()) {
      self->logger_.Warn("Authorization redirect refused", {{"error", st.error()}});
      Page(res, 503, "Too many authorizations are pending, please try again later.\n");
      return;
    }
    self->logger_.Info("Authorization redirect received", {{"granted", granted}});
    Page(res, 200, granted ? kPageDone : kPageRefused);
  });

  // The engine's long poll. It never holds a handler thread: the answer is deferred and sent
  // when the code arrives or by the timer of the pending codes.
  router.Get(
      JoinPath(prefix, paths.finish),
      [self](http::Request& req, http::Response& res) {
        std::string_view state = req.Query("request_id");
        if (state.empty() || state.size() > kMaxStateLength) {
          res.SetJson(400, json::object{{"code", 400}, {"data", "missing or invalid request_id"}});
          NoStore(res);
          return;
        }
        http::Responder responder = res.Defer();
        if (!responder) {
          // Outside a server exchange nothing can answer later.
          SetFinishAnswer(res, std::nullopt);
          return;
        }
        self->codes_.Wait(std::string(state), [responder](const std::optional<Redirect>& redirect) {
          http::Response answer;
          SetFinishAnswer(answer, redirect);
          return responder.Send(std::move(answer)).ok();
        });
      },
      http::RouteOptions{http::Execution::kInline});
}

}  // namespace kestro::localcoord
