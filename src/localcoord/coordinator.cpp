#include "localcoord/coordinator.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <utility>

#include "core/strings.h"
#include "http/request.h"
#include "http/response.h"
#include "localcoord/key_store.h"

namespace kestro::localcoord {

namespace json = boost::json;

namespace {

// Longest state, code and provider error accepted from a redirect; real ones are far shorter.
constexpr std::size_t kMaxStateLength = 1024;
constexpr std::size_t kMaxCodeLength = 4096;
constexpr std::size_t kMaxProviderErrorLength = 256;

constexpr std::string_view kInvalidKey = "invalid API key";

// How much longer than the finish timeout the finish route may run before the server cuts it.
constexpr core::Duration kFinishRouteMargin = std::chrono::seconds(10);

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

// The "code" of a finish answer: 200 with the code, 400 with the provider's error, 408 when
// nothing arrived in time.
int FinishCode(const std::optional<Redirect>& redirect) {
  if (!redirect) return 408;
  return redirect->granted ? 200 : 400;
}

// One answer of the finish poll; the HTTP status is always 200, "code" decides.
void SetFinishAnswer(http::Response& res, const std::optional<Redirect>& redirect) {
  res.SetJson(200, json::object{{"code", FinishCode(redirect)},
                                {"data", redirect ? redirect->value : std::string()}});
  NoStore(res);
}

// The finish answer as the engine reads it from the route's body.
cloud::FinishAnswer ToFinishAnswer(const std::optional<Redirect>& redirect) {
  cloud::FinishAnswer answer;
  answer.code = FinishCode(redirect);
  answer.loggable = json::object{{"code", FinishCode(redirect)}};
  if (!redirect) {
    answer.status = cloud::FinishStatus::kPending;
  } else if (redirect->granted) {
    answer.status = cloud::FinishStatus::kCompleted;
    answer.authorization_code = redirect->value;
  } else {
    answer.status = cloud::FinishStatus::kFailed;
  }
  return answer;
}

// A refusal as the coordinator's client reads the envelope {"code": 401, "msg": ...}.
core::Error InvalidKeyRefusal() {
  return core::Error::WithPayload(std::string(kInvalidKey),
                                  std::make_shared<cloud::ValidationRefused>(401));
}

bool IsKnownOperation(std::string_view op) {
  return op == kPermissionRead || op == kPermissionUpdate || op == kPermissionAdmin;
}

bool ValidState(std::string_view state) {
  return !state.empty() && state.size() <= kMaxStateLength;
}

}  // namespace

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
  if (options.keys_file.empty()) {
    KESTRO_ASSIGN_OR_RETURN(options.keys_file, DefaultKeysFile());
  }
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

core::Result<std::string> LocalCoordinator::AddKey(binding::CallerIdentity identity,
                                                   std::vector<std::string> permissions) {
  return keys_->Add(std::move(identity), std::move(permissions));
}

void LocalCoordinator::Stop() { codes_.Stop(); }

void LocalCoordinator::SetStateCheck(StateCheck check) {
  auto shared = check ? std::make_shared<const StateCheck>(std::move(check)) : nullptr;
  std::lock_guard lock(state_check_mu_);
  state_check_ = std::move(shared);
}

core::Task<core::Result<binding::CallerIdentity>> LocalCoordinator::ValidateAPIKey(
    const core::Context& ctx, std::string_view api_key) const {
  auto record = api_key.empty() ? std::nullopt : keys_->Find(api_key);
  if (!record) {
    logger_.Debug("API key refused in process");
    co_return InvalidKeyRefusal();
  }
  // The key's id names it without revealing it.
  logger_.Debug("API key validated in process", {{"key_id", record->id}});
  co_return record->identity;
}

core::Task<core::Result<bool>> LocalCoordinator::CheckPermission(const core::Context& ctx,
                                                                 std::string_view raw_credential,
                                                                 std::string_view operation) const {
  if (!IsKnownOperation(operation)) {
    co_return core::Error("permissions check failed: unknown operation \"" +
                          std::string(operation) + "\"");
  }
  auto record = raw_credential.empty() ? std::nullopt : keys_->Find(raw_credential);
  co_return record.has_value() && record->Permits(operation);
}

core::Task<core::Result<cloud::WorkerLimit>> LocalCoordinator::GetWorkerLimit(
    const core::Context& ctx, std::string_view raw_credential) const {
  auto record = raw_credential.empty() ? std::nullopt : keys_->Find(raw_credential);
  if (!record) co_return core::Wrap("failed to get worker limit", InvalidKeyRefusal());
  co_return cloud::WorkerLimit{options_.max_workers, true};
}

core::Task<core::Result<cloud::FinishAnswer>> LocalCoordinator::PollFinish(
    const core::Context& ctx, std::string_view state) const {
  if (!ValidState(state)) {
    co_return ToFinishAnswer(Redirect{false, "missing or invalid request_id"});
  }
  auto redirect = co_await codes_.Wait(ctx, std::string(state));
  co_return ToFinishAnswer(redirect);
}

void LocalCoordinator::Mount(http::Router& router, std::string_view prefix, const Paths& paths) {
  std::shared_ptr<LocalCoordinator> self = shared_from_this();

  // The validation envelope: the HTTP status is always 200, "code" decides.
  router.Get(core::JoinPath(prefix, paths.validate),
             [self](http::Request& req, http::Response& res) -> core::Task<void> {
               std::string_view key = BearerKey(req);
               auto record = key.empty() ? std::nullopt : self->keys_->Find(key);
               if (!record) {
                 Envelope(res, 200, 401, kInvalidKey, nullptr);
                 co_return;
               }
               const binding::CallerIdentity& id = record->identity;
               json::object data{{"customer_id", id.customer_id},
                                 {"tenant_id", id.tenant_id},
                                 {"project_id", id.project_id},
                                 {"account_id", id.account_id}};
               if (id.user_id) data["UserID"] = *id.user_id;
               Envelope(res, 200, 200, "ok", std::move(data));
             });

  router.Get(core::JoinPath(prefix, paths.check_permission),
             [self](http::Request& req, http::Response& res) -> core::Task<void> {
               std::string_view op = req.Query("op");
               if (!IsKnownOperation(op)) {
                 Envelope(res, 400, 400, "unknown operation", nullptr);
                 co_return;
               }
               std::string_view key = BearerKey(req);
               auto record = key.empty() ? std::nullopt : self->keys_->Find(key);
               if (!record || !record->Permits(op)) {
                 Envelope(res, 403, 403, "permission denied", nullptr);
                 co_return;
               }
               Envelope(res, 200, 200, "ok", nullptr);
             });

  router.Get(core::JoinPath(prefix, paths.worker_limit),
             [self](http::Request& req, http::Response& res) -> core::Task<void> {
               std::string_view key = BearerKey(req);
               auto record = key.empty() ? std::nullopt : self->keys_->Find(key);
               if (!record) {
                 Envelope(res, 401, 401, kInvalidKey, nullptr);
                 co_return;
               }
               Envelope(res, 200, 200, "ok", json::object{{"max", self->options_.max_workers}});
             });

  // The provider's redirect after the user's consent. Neither the state nor the code is logged:
  // together with the finish endpoint, either one is enough to take the user's authorization.
  router.Get(
      core::JoinPath(prefix, paths.callback),
      [self](http::Request& req, http::Response& res) { return ServeCallback(self, req, res); });

  // The long poll of other engine instances: it waits on the connection's loop, holding no
  // thread, until the code arrives, the finish timeout passes, the client goes away or Stop.
  router.Get(
      core::JoinPath(prefix, paths.finish),
      [self](http::Request& req, http::Response& res) { return ServeFinish(self, req, res); },
      http::RouteOptions{.timeout = options_.finish_timeout + kFinishRouteMargin});
}

core::Task<void> LocalCoordinator::ServeCallback(std::shared_ptr<LocalCoordinator> self,
                                                 http::Request& req, http::Response& res) {
  std::string_view state = req.Query("state");
  std::string_view code = req.Query("code");
  std::string_view provider_error = req.Query("error");
  if (!ValidState(state)) {
    Page(res, 400, "Missing or invalid state parameter.\n");
    co_return;
  }
  Redirect redirect;
  if (!provider_error.empty()) {
    redirect.value = std::string(provider_error.substr(0, kMaxProviderErrorLength));
  } else if (code.empty() || code.size() > kMaxCodeLength) {
    Page(res, 400, "Missing or invalid code parameter.\n");
    co_return;
  } else {
    redirect.granted = true;
    redirect.value = std::string(code);
  }

  // Only states this engine issued are kept: forged ones never take room in the box.
  std::shared_ptr<const StateCheck> check;
  {
    std::lock_guard lock(self->state_check_mu_);
    check = self->state_check_;
  }
  if (check) {
    core::Result<bool> issued = co_await (*check)(req.ctx, state);
    if (!issued.ok()) {
      self->logger_.Warn("Authorization state check failed", {{"error", issued.error()}});
      Page(res, 503, "The authorization could not be checked, please try again later.\n");
      co_return;
    }
    if (!*issued) {
      self->logger_.Debug("Authorization redirect refused: unknown state");
      Page(res, 400, "Unknown or expired authorization.\n");
      co_return;
    }
  }

  bool granted = redirect.granted;
  auto st = self->codes_.Put(std::string(state), std::move(redirect));
  if (!st.ok()) {
    self->logger_.Warn("Authorization redirect refused", {{"error", st.error()}});
    if (st.error().Is(kErrAlreadyRedirected)) {
      Page(res, 409, "This authorization has already received its answer.\n");
    } else {
      Page(res, 503, "Too many authorizations are pending, please try again later.\n");
    }
    co_return;
  }
  self->logger_.Info("Authorization redirect received", {{"granted", granted}});
  Page(res, 200, granted ? kPageDone : kPageRefused);
}

core::Task<void> LocalCoordinator::ServeFinish(std::shared_ptr<LocalCoordinator> self,
                                               http::Request& req, http::Response& res) {
  // Only holders of one of this coordinator's keys may take a code: the state alone travels
  // through the user's browser and the provider, so it must not be enough.
  std::string_view key = BearerKey(req);
  if (key.empty() || !self->keys_->Find(key)) {
    res.SetJson(401, json::object{{"code", 401}, {"data", "missing or invalid credential"}});
    res.headers.Set("WWW-Authenticate", "Bearer");
    NoStore(res);
    co_return;
  }
  std::string_view state = req.Query("request_id");
  if (!ValidState(state)) {
    res.SetJson(400, json::object{{"code", 400}, {"data", "missing or invalid request_id"}});
    NoStore(res);
    co_return;
  }
  auto redirect = co_await self->codes_.Wait(req.ctx, std::string(state));
  SetFinishAnswer(res, redirect);
}

}  // namespace kestro::localcoord
