/*
 * Serves the HTTP endpoints that list, read, create, change, delete, test and refresh workers, and
 * decodes and validates their bodies. RegisterRoutes builds one shared constant Deps and binds it
 * to each handler; a body is decoded by a tag_invoke overload and checked by its Validate before
 * the handler sees it. Most handlers go through the worker manager of the "default" director. A
 * caller's URI passes a check of its text and then one of its addresses before it is stored or
 * contacted. Successful writes refresh the worker caches before the reply.
 */
#include "workerapi/routes.h"

#include <algorithm>
#include <array>
#include <boost/json/value_from.hpp>
#include <utility>

#include "api/pagination.h"
#include "api/secret_response.h"
#include "api/validation.h"
#include "core/co_result.h"
#include "core/json_fields.h"
#include "core/strings.h"
#include "identity/permission.h"
#include "storage/db.h"
#include "tool/formats.h"
#include "workers/http_client.h"
#include "workers/mcp_client.h"

namespace kestro::workerapi {

namespace {

namespace json = boost::json;
namespace jf = core::jsonfields;
namespace v = api::validation;

// The limits are inclusive and count characters as v::CharacterCount does, not bytes.
constexpr std::size_t kMaxIDLength = 100;
constexpr std::size_t kMaxURILength = 100;
constexpr std::size_t kMaxTestURILength = 256;
constexpr std::size_t kMaxSecretLength = 100;
constexpr std::int64_t kMaxTimeout = 4000;
constexpr std::int64_t kMaxRetry = 10;
// A tried-out worker: these settings and a placeholder secret (its health check is unsigned).
constexpr std::int64_t kTestTimeout = 30;
constexpr std::int64_t kTestRetry = 3;
constexpr std::string_view kTestSecret = "x";

// What every handler shares: the directors, the options and a logger.
struct Deps {
  // Handlers take the DepsPtr by value, so a suspended coroutine keeps the directors and options
  // alive in its own frame.
  std::shared_ptr<const directors::DirectorManager> directors;
  // Holds a non-null egress policy once RegisterRoutes has built it; the address checks
  // dereference it without a test.
  Options options;
  core::Logger logger;
};
using DepsPtr = std::shared_ptr<const Deps>;

// ---- validation ---------------------------------------------------------------------------

core::Status CheckText(std::string_view field, std::string_view text, std::size_t max) {
  // Emptiness is tested first, so an empty text is reported as missing. With a max of 100, 100
  // characters pass and 101 are refused.
  if (text.empty()) return v::Required(field);
  if (v::CharacterCount(text) > max) return v::Max(field, static_cast<std::int64_t>(max));
  return core::Ok();
}

// Both bounds are inclusive, and the error names the bound that was broken.
core::Status CheckRange(std::string_view field, std::int64_t value, std::int64_t min,
                        std::int64_t max) {
  if (value < min) return v::Min(field, min);
  if (value > max) return v::Max(field, max);
  return core::Ok();
}

// Required numbers: 0 counts as missing.
core::Status CheckRequiredRange(std::string_view field, std::int64_t value, std::int64_t max) {
  // For a max of 4000, 0 is reported as missing, -5 as below the minimum of 1 and 4001 as above
  // the maximum; 1 and 4000 pass.
  if (value == 0) return v::Required(field, "0");
  return CheckRange(field, value, 1, max);
}

core::Status CheckURLEncodedText(std::string_view field, std::string_view text, std::size_t max) {
  // Runs before the encoding rule so that an empty or overlong text gets the more exact error.
  KESTRO_RETURN_IF_ERROR(CheckText(field, text, max));
  if (!v::IsURLEncoded(text)) return v::Rule(field, "url_encoded");
  return core::Ok();
}

core::Status CheckAbsoluteURI(std::string_view field, std::string_view text, std::size_t max) {
  KESTRO_RETURN_IF_ERROR(CheckText(field, text, max));
  if (!v::IsAbsoluteURI(text)) return v::Rule(field, "uri");
  return core::Ok();
}

// Checks just the members that are present, since an absent one leaves the stored value alone. The
// ranges differ from creation: a retry of 0 is allowed here, and a timeout of 0 is refused as
// below the minimum, not as missing.
core::Status CheckPatch(std::string_view section, const WorkerConfigPatch& p) {
  const std::string prefix = std::string(section) + ".";
  if (p.uri) KESTRO_RETURN_IF_ERROR(CheckAbsoluteURI(prefix + "uri", *p.uri, kMaxURILength));
  if (p.timeout) KESTRO_RETURN_IF_ERROR(CheckRange(prefix + "timeout", *p.timeout, 1, kMaxTimeout));
  if (p.retry) KESTRO_RETURN_IF_ERROR(CheckRange(prefix + "retry", *p.retry, 0, kMaxRetry));
  // Only the length is limited, so a secret that is present but empty passes and replaces the
  // stored one.
  if (p.secret && v::CharacterCount(*p.secret) > kMaxSecretLength) {
    return v::Max(prefix + "secret", static_cast<std::int64_t>(kMaxSecretLength));
  }
  return core::Ok();
}

// ---- decoding -----------------------------------------------------------------------------

std::optional<std::string> OptionalString(const json::object& o, std::string_view key) {
  // In this function the local v hides the validation namespace alias of the same name.
  const json::value* v = jf::Find(o, key);
  if (v == nullptr) return std::nullopt;
  // get_string does not check the kind itself, so the test has to come before it.
  if (!v->is_string()) jf::ThrowKind(key, "string", *v);
  return std::string(v->get_string());
}

std::optional<bool> OptionalBool(const json::object& o, std::string_view key) {
  const json::value* v = jf::Find(o, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_bool()) jf::ThrowKind(key, "bool", *v);
  return v->get_bool();
}

// Absent members stay nullopt, which later means "leave unchanged". Without with_secret, a secret
// in the section is not read at all, so it is neither validated nor stored.
WorkerConfigPatch DecodePatch(const json::object& o, bool with_secret) {
  WorkerConfigPatch p;
  p.uri = OptionalString(o, "uri");
  p.timeout = jf::OptionalInt(o, "timeout");
  p.retry = jf::OptionalInt(o, "retry");
  if (with_secret) p.secret = OptionalString(o, "secret");
  return p;
}

// ---- answers ------------------------------------------------------------------------------

json::object BindingJSON(const binding::Binding& b) {
  json::object out;
  out["type"] = binding::BindingTypeName(b.Type());
  // A binding without an identifier leaves the member out instead of answering an empty string.
  if (!b.String().empty()) out["id"] = b.String();
  return out;
}

// Works for any configuration with uri, timeout and retry. The secret is not written here;
// WorkerResponse adds it for the types that have one.
template <typename C>
json::object NetworkedSection(const C& c) {
  json::object out;
  out["uri"] = std::string(c.uri.buffer());
  out["timeout"] = c.timeout;
  out["retry"] = c.retry;
  return out;
}

// ---- shared steps -------------------------------------------------------------------------

core::Error InvalidWorkerType() {
  return api::Error(400, "Invalid worker type", "Worker type must be 'http' or 'mcp'").ToError();
}

// The "default" director. Create and delete name the failure; the other handlers return it as
// it is (answered 500 "internal_error").
core::Result<const directors::Director*> DefaultDirector(const Deps& d, bool named) {
  auto director = d.directors->GetDirector(kDefaultDirectorID);
  if (director.ok()) return static_cast<const directors::Director*>(*director);
  if (named) {
    return api::Error(500, "Failed to get director", director.error().Message())
        .Wrapping(director.error());
  }
  // The error is moved out of the local result, so director must not be used after this.
  return std::move(director).error();
}

// A URI given by the caller, parsed and checked; a refusal is 400 "Invalid URI".
core::Result<boost::urls::url> CallerURI(std::string_view text, const Options& options) {
  auto uri = workers::ParseWorkerURI(text);
  // The parse error is wrapped, so the answer is a 400 while the cause stays attached.
  // CheckWorkerURI needs a parsed URI and therefore comes second; neither step here awaits a name
  // lookup.
  if (!uri.ok()) return api::Error(400, "Invalid URI", uri.error().Message()).Wrapping(uri.error());
  KESTRO_RETURN_IF_ERROR(CheckWorkerURI(*uri, options));
  return uri;
}

// A listener on such a host is bound to no particular address, so CheckWorkerURI must not compare
// a worker's host with it. The IPv6 form is expected without brackets.
bool IsWildcardHost(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

core::Error URIRefused(std::string message) {
  return api::Error(400, "Invalid URI", std::move(message)).ToError();
}

// The answer's words for an address a worker may not have.
std::string RefusalMessage(httpclient::EgressRefusal refusal) {
  switch (refusal) {
    case httpclient::EgressRefusal::kLinkLocal:
      return "worker URI must not be a link-local address";
    case httpclient::EgressRefusal::kUnspecified:
      return "worker URI must not be an unspecified address";
    case httpclient::EgressRefusal::kLoopback:
      return "worker URI must not be a loopback address";
    case httpclient::EgressRefusal::kPrivate:
      return "worker URI must not be a private network address";
    // Leaves the switch for the return below it, which also gives the function a result for a
    // value outside the enumerators.
    case httpclient::EgressRefusal::kOwnAddress:
      break;
  }
  return "worker URI must not point to the engine itself";
}

// A worker URI a caller gave, parsed and checked, its resolved addresses included (see
// CallerURI and CheckWorkerAddress).
core::Task<core::Result<boost::urls::url>> CheckedCallerURI(std::string_view text, const Deps& d) {
  // The checks that need only the text go first, so a malformed URI is refused without judging any
  // address. The view must stay valid across the await; the handlers pass text from a request they
  // hold by value.
  KESTRO_CO_ASSIGN_OR_RETURN(auto uri, CallerURI(text, d.options));
  KESTRO_CO_RETURN_IF_ERROR(co_await CheckWorkerAddress(uri, *d.options.egress));
  co_return uri;
}

// The answer of a worker-list page.
json::value Page(const std::vector<json::value>& all, std::int64_t limit, std::int64_t offset) {
  // Paging is done in memory: the callers build and sort the complete list first, then a slice is
  // cut from it.
  return json::value_from(api::NewOffsetPageFromSlice(all, limit, offset));
}

// ---- handlers -----------------------------------------------------------------------------

core::Task<core::Result<api::Reply>> ListWorkers(api::RequestData& rd, DepsPtr d) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto paging, rd.PaginationParamsOrDefault());
  KESTRO_CO_ASSIGN_OR_RETURN(auto all,
                             co_await d->directors->GetAllWorkers(rd.request->ctx, rd.Caller()));
  // Mock workers are dropped before paging, so limit and offset count just the workers a client
  // can see. GetWorker has no such filter.
  std::erase_if(
      all, [](const workers::ConfigBinding& w) { return w.config.Type() == workers::kTypeMock; });
  // A fixed order by id keeps pages consistent from one request to the next; workers with equal
  // ids keep the order in which GetAllWorkers gave them.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.config.id < b.config.id; });
  std::vector<json::value> items;
  items.reserve(all.size());
  for (const auto& w : all) items.emplace_back(WorkerResponse(w));
  // The pair holds the limit first and the offset second.
  co_return api::Reply(Page(items, paging.first, paging.second));
}

core::Task<core::Result<api::Reply>> GetWorker(api::RequestData& rd, DepsPtr d) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto id, rd.RequirePathParam("id"));
  // False passes a director failure on unnamed, unlike creation and deletion.
  KESTRO_CO_ASSIGN_OR_RETURN(auto director, DefaultDirector(*d, false));
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto worker, co_await director->WorkerManager().GetWorker(rd.request->ctx, id, rd.Caller()));
  co_return api::Reply(WorkerResponse(worker));
}

core::Task<core::Result<api::Reply>> CreateWorker(api::RequestData& rd, DepsPtr d,
                                                  CreateWorkerRequest req) {
  const core::Context& ctx = rd.request->ctx;
  // The checks run from here in a fixed order: worker limit, free id, then type and URI. Nothing
  // is stored until all have passed.
  KESTRO_CO_ASSIGN_OR_RETURN(auto director, DefaultDirector(*d, true));
  const workers::Manager& manager = director->WorkerManager();

  KESTRO_CO_ASSIGN_OR_RETURN(auto count, co_await manager.WorkerCount(ctx, rd.Caller()));
  auto limit = co_await director->GetWorkerLimit(ctx, rd.raw_credential);
  // A failed limit lookup is logged and does not end the request; the fallback limit below decides
  // instead.
  if (!limit.ok()) {
    d->logger.Error("Failed to get worker limit",
                    {{"error", limit.error().Message()}, {"tenantID", rd.tenant_id}});
  }
  // A limit that cannot be had holds as the smallest one.
  const cloud::WorkerLimit applied = limit.ok() ? *limit : cloud::kWorkerLimitOnError;
  // The count does not include the new worker, so equality already refuses: with a max of 5, a
  // caller with 4 workers may add one and a caller with 5 may not. When applies is false, the
  // count does not matter.
  if (applied.applies && count >= applied.max) {
    co_return api::Error(400, "Worker limit reached",
                         "You have reached the maximum number of workers")
        .ToError();
  }

  // The lookup is expected to fail, because Upsert would otherwise replace the worker that already
  // has this id.
  auto existing = co_await manager.GetWorker(ctx, req.id, rd.Caller());
  if (existing.ok()) {
    co_return api::Error(400, "Worker already exists",
                         "Worker with ID " + req.id + " already exists")
        .ToError();
  }
  // Only "not found" proves the id free. Any other failure ends the request, since going on could
  // overwrite a worker that merely could not be read.
  if (!existing.error().Is(storage::kErrKeyNotFound)) co_return std::move(existing).error();

  workers::WorkerConfig config;
  config.id = req.id;
  // A worker is enabled unless the request says otherwise.
  config.enabled = req.enabled.value_or(true);
  // The type is compared exactly as sent, just as Validate does when it demands the section, so
  // req.http is dereferenced only where its presence was checked.
  if (req.type.empty() || req.type == workers::kTypeHTTP) {
    // Validation has made sure of the section.
    KESTRO_CO_ASSIGN_OR_RETURN(auto uri, co_await CheckedCallerURI(req.http->uri, *d));
    workers::HTTPConfig http;
    http.uri = std::move(uri);
    http.timeout = req.http->timeout;
    http.retry = req.http->retry;
    http.secret = req.http->secret;
    config.config = std::move(http);
  } else if (req.type == workers::kTypeMCP && d->options.mcp) {
    // Validate has required the mcp section for this exact type, so the dereference holds.
    KESTRO_CO_ASSIGN_OR_RETURN(auto uri, co_await CheckedCallerURI(req.mcp->uri, *d));
    // This kind of worker takes no secret from the request.
    workers::MCPStreamableHTTPConfig mcp;
    mcp.uri = std::move(uri);
    mcp.timeout = req.mcp->timeout;
    mcp.retry = req.mcp->retry;
    config.config = std::move(mcp);
  } else {
    // Reached by "jtp", which Validate accepts as a type, and by "mcp" when no probe is
    // configured.
    co_return InvalidWorkerType();
  }

  KESTRO_CO_ASSIGN_OR_RETURN(auto stored, co_await manager.Upsert(ctx, config, rd.Caller()));
  // Built from what Upsert returned, not from the request, because the answer also needs the
  // worker's binding.
  json::object answer = WorkerResponse(stored);
  // Awaited before the reply, so a client that hears of the new worker does so after the refresh
  // has run.
  co_await manager.RefreshCaches(ctx, rd.Caller());
  co_return api::Reply(std::move(answer));
}

// Applies the given members of a section to a networked configuration.
template <typename C>
core::Status ApplyPatch(C& c, const WorkerConfigPatch& p, const Options& options) {
  // May return with c partly changed, so it must be given a copy that is dropped on error. The
  // secret and the address check are left to the caller: one configuration type has no secret, and
  // the address check has to be awaited.
  if (p.uri) {
    KESTRO_ASSIGN_OR_RETURN(c.uri, CallerURI(*p.uri, options));
  }
  if (p.timeout) c.timeout = *p.timeout;
  if (p.retry) c.retry = *p.retry;
  return core::Ok();
}

core::Task<core::Result<api::Reply>> UpdateWorker(api::RequestData& rd, DepsPtr d,
                                                  UpdateWorkerRequest req) {
  const core::Context& ctx = rd.request->ctx;
  KESTRO_CO_ASSIGN_OR_RETURN(auto director, DefaultDirector(*d, false));
  KESTRO_CO_ASSIGN_OR_RETURN(auto id, rd.RequirePathParam("id"));
  const workers::Manager& manager = director->WorkerManager();

  KESTRO_CO_ASSIGN_OR_RETURN(auto found, co_await manager.GetWorker(ctx, id, rd.Caller()));
  // Static workers come from the configuration file, so a change stored through the API is
  // refused.
  if (found.binding.Type() == binding::BindingType::kStatic) {
    co_return api::Error(400, "Cannot update static workers",
                         "To update this worker, change it in the engine.yaml configuration file")
        .ToError();
  }
  // The edits below go to this local configuration and reach storage only through Upsert, so any
  // early return leaves the stored worker as it was. found.config must not be read after the move.
  workers::WorkerConfig config = std::move(found.config);
  // The member is optional so that an explicit false can be told from an absent one.
  if (req.enabled) config.enabled = *req.enabled;
  const auto wrong_type = [] {
    return api::Error(400, "Cannot change worker type", "Cannot update worker type").ToError();
  };
  // "http" decides when both sections are given.
  if (req.http) {
    // Yields null when the stored worker is of another type. A section therefore has to match the
    // stored type, which a patch cannot change; workers that are neither HTTP nor MCP accept a
    // change of enabled and no section.
    auto* http = std::get_if<workers::HTTPConfig>(&config.config);
    if (http == nullptr) co_return wrong_type();
    KESTRO_CO_RETURN_IF_ERROR(ApplyPatch(*http, *req.http, d->options));
    // The address is judged only when the patch brings a URI, so changing a timeout or secret does
    // not depend on resolving the stored host.
    if (req.http->uri) {
      KESTRO_CO_RETURN_IF_ERROR(co_await CheckWorkerAddress(http->uri, *d->options.egress));
    }
    // Set here and not in ApplyPatch, whose template also serves the MCP configuration.
    if (req.http->secret) http->secret = *req.http->secret;
  } else if (req.mcp) {
    auto* mcp = std::get_if<workers::MCPStreamableHTTPConfig>(&config.config);
    if (mcp == nullptr) co_return wrong_type();
    KESTRO_CO_RETURN_IF_ERROR(ApplyPatch(*mcp, *req.mcp, d->options));
    // The same rule as for HTTP: an unchanged URI is not judged again.
    if (req.mcp->uri) {
      KESTRO_CO_RETURN_IF_ERROR(co_await CheckWorkerAddress(mcp->uri, *d->options.egress));
    }
  }

  // Runs for an empty patch too, which stores the configuration as it was found.
  KESTRO_CO_ASSIGN_OR_RETURN(auto stored, co_await manager.Upsert(ctx, config, rd.Caller()));
  json::object answer = WorkerResponse(stored);
  co_await manager.RefreshCaches(ctx, rd.Caller());
  co_return api::Reply(std::move(answer));
}

core::Task<core::Result<api::Reply>> DeleteWorker(api::RequestData& rd, DepsPtr d) {
  const core::Context& ctx = rd.request->ctx;
  // True names a director failure in the answer. The director is looked up before the path
  // parameter, so its failure is the one reported when both are wrong.
  auto director = DefaultDirector(*d, true);
  if (!director.ok()) co_return std::move(director).error();
  auto id = rd.RequirePathParam("id");
  if (!id.ok()) co_return std::move(id).error();
  const workers::Manager& manager = (*director)->WorkerManager();
  // Stored workers only: a static worker's id is not found.
  KESTRO_CO_RETURN_IF_ERROR(co_await manager.DeleteWorker(ctx, *id, rd.Caller()));
  // Reached only after a successful deletion, since an error has already returned.
  co_await manager.RefreshCaches(ctx, rd.Caller());
  co_return api::Reply();
}

core::Task<core::Result<api::Reply>> WorkerHealth(api::RequestData& rd, DepsPtr d) {
  const core::Context& ctx = rd.request->ctx;
  KESTRO_CO_ASSIGN_OR_RETURN(auto id, rd.RequirePathParam("id"));
  KESTRO_CO_ASSIGN_OR_RETURN(auto director, DefaultDirector(*d, false));
  KESTRO_CO_ASSIGN_OR_RETURN(auto worker,
                             co_await director->WorkerManager().GetWorker(ctx, id, rd.Caller()));
  // A copy, so the two adjustments below hold for this check alone and not for the shared options.
  workers::ClientOptions options = d->options.client;
  // The check runs without development mode, whatever the shared options say.
  options.development = false;
  // The configuration file's workers are the operator's: reached wherever they are.
  if (worker.binding.Type() == binding::BindingType::kStatic) options.egress.reset();
  // Must follow the adjustments above, since the client is made from them. A configuration that
  // yields no client is an error of the request, unlike a check that fails.
  KESTRO_CO_ASSIGN_OR_RETURN(auto client, workers::ToClient(worker.config, options));
  // A failed check is the answer, not an error of the request.
  core::Status health = co_await client->HealthCheck(ctx);
  json::object answer;
  answer["id"] = worker.config.id;
  answer["enabled"] = worker.config.enabled;
  // Carries either the fixed word or the text of the failure, so clients should branch on the
  // boolean member beside it.
  answer["message"] = health.ok() ? std::string("healthy") : health.error().Message();
  answer["healthy"] = health.ok();
  co_return api::Reply(std::move(answer));
}

core::Task<core::Result<api::Reply>> RefreshWorkers(api::RequestData& rd, DepsPtr d) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto director, DefaultDirector(*d, false));
  // Refreshes for the calling identity, and the empty reply is sent once the refresh has finished.
  co_await director->WorkerManager().RefreshCaches(rd.request->ctx, rd.Caller());
  co_return api::Reply();
}

core::Task<core::Result<api::Reply>> ListWorkerTools(api::RequestData& rd, DepsPtr d) {
  const core::Context& ctx = rd.request->ctx;
  KESTRO_CO_ASSIGN_OR_RETURN(auto id, rd.RequirePathParam("id"));
  // Read before the workers are built, so bad paging parameters are refused without that work.
  KESTRO_CO_ASSIGN_OR_RETURN(auto paging, rd.PaginationParamsOrDefault());
  KESTRO_CO_ASSIGN_OR_RETURN(auto director, DefaultDirector(*d, false));
  // The enabled workers that could be reached, each with what it listed.
  KESTRO_CO_ASSIGN_OR_RETURN(auto built,
                             co_await director->WorkerManager().Workers(ctx, rd.Caller()));
  // A disabled or unreachable worker is not in the list, so it ends in the same 404 as an unknown
  // id.
  auto it =
      std::find_if(built.begin(), built.end(), [&](const auto& w) { return w->WorkerID() == id; });
  if (it == built.end()) {
    co_return api::Error(404, "Worker not found", "Worker with ID " + id + " not found").ToError();
  }
  // Kept as objects while sorting so that the name can be read directly; paging needs them as
  // values, hence the second vector.
  std::vector<json::object> records;
  for (const auto& def : (*it)->Tools()) records.push_back(tool::BuildToolResponse(def));
  // Gives the pages a fixed order. The lookup by at throws on a missing key, so every record must
  // carry its fully qualified name.
  std::sort(records.begin(), records.end(), [](const json::object& a, const json::object& b) {
    return a.at("fully_qualified_name").as_string() < b.at("fully_qualified_name").as_string();
  });
  // Moves the records over, sparing a deep copy of each JSON tree; records must not be read
  // afterwards.
  std::vector<json::value> items(std::make_move_iterator(records.begin()),
                                 std::make_move_iterator(records.end()));
  co_return api::Reply(Page(items, paging.first, paging.second));
}

json::object TestAnswer(bool success, std::string message) {
  return json::object{{"success", success}, {"message", std::move(message)}};
}

// Tries a worker without storing anything. A refused URI or type is an error of the request, while
// a worker that cannot be reached is a normal reply with success set to false.
core::Task<core::Result<api::Reply>> TestWorker(api::RequestData& rd, DepsPtr d,
                                                WorkerTestRequest req) {
  const core::Context& ctx = rd.request->ctx;
  if (req.type == workers::kTypeHTTP) {
    // Validate has required the URI for this exact type, so the optional holds a value.
    KESTRO_CO_ASSIGN_OR_RETURN(auto uri, co_await CheckedCallerURI(*req.http_uri, *d));
    workers::HTTPConfig http;
    http.uri = std::move(uri);
    http.timeout = kTestTimeout;
    http.retry = kTestRetry;
    http.secret = std::string(kTestSecret);
    // A copy again, so that switching development mode off does not touch the shared options.
    workers::ClientOptions options = d->options.client;
    options.development = false;
    auto client = workers::NewHTTPClient(http, options, "test-client");
    // The cause goes to the log and the caller gets a fixed sentence; the branches for a failed
    // connection below do the same.
    if (!client.ok()) {
      d->logger.Warn("testHTTPWorker: Failed to create HTTP client",
                     {{"error", client.error().Message()}});
      co_return api::Reply(TestAnswer(false, "Failed to create HTTP client."));
    }
    if (auto health = co_await (*client)->HealthCheck(ctx); !health.ok()) {
      d->logger.Warn("testHTTPWorker: Failed to connect to HTTP worker",
                     {{"error", health.error().Message()}});
      co_return api::Reply(
          TestAnswer(false, "Failed to connect to HTTP worker. It may be offline."));
    }
    co_return api::Reply(TestAnswer(true, "Successfully connected to HTTP worker."));
  }
  // Without a configured probe this branch is skipped and the type is answered as invalid, just as
  // creation does.
  if (req.type == workers::kTypeMCP && d->options.mcp) {
    KESTRO_CO_ASSIGN_OR_RETURN(auto uri, co_await CheckedCallerURI(*req.mcp_uri, *d));
    auto info = co_await d->options.mcp->Initialize(ctx, uri);
    if (!info.ok()) {
      d->logger.Warn("testMCPWorker: Failed to connect to MCP server",
                     {{"error", info.error().Message()}});
      co_return api::Reply(
          TestAnswer(false,
                     "Failed to connect to MCP server. It may be offline, or may not support the "
                     "streamable HTTP transport."));
    }
    // Name and version are joined by a space: "files" and "1.2" end the message with "files 1.2".
    json::object answer = TestAnswer(
        true, "Successfully connected to MCP server: " + info->name + " " + info->version);
    json::object server{{"name", info->name}};
    // Left out when the server gave none, whereas version is written even if empty.
    if (!info->description.empty()) server["description"] = info->description;
    server["version"] = info->version;
    answer["serverInfo"] = std::move(server);
    co_return api::Reply(std::move(answer));
  }
  co_return InvalidWorkerType();
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

core::Status CreateWorkerRequest::Validate() const {
  // The checks stop at the first failure, so their order decides which single error a request with
  // several mistakes receives.
  KESTRO_RETURN_IF_ERROR(CheckURLEncodedText("id", id, kMaxIDLength));
  // The path /workers/test belongs to the connection test, so no worker may take that id.
  if (id == "test") return v::Rule("id", "ne=test");
  // Lower case is used for the list of known types alone; the section checks below, like
  // CreateWorker, compare the type as it was sent.
  const std::string kind = core::Lower(type);
  if (!type.empty() && kind != workers::kTypeHTTP && kind != workers::kTypeJTP &&
      kind != workers::kTypeMCP) {
    return v::Rule("type", "oneof=http jtp mcp");
  }
  // A worker without a type is an HTTP worker and needs the section as well.
  if ((type.empty() || type == workers::kTypeHTTP) && !http) return v::Required("http");
  if (type == workers::kTypeMCP && !mcp) return v::Required("mcp");
  // A section that is present is checked in full even when the type selects the other one.
  if (http) {
    // Asks just for URL-encoded text here, while patches, tests and the mcp section demand an
    // absolute URI. Scheme and host are checked later, when CreateWorker calls CheckedCallerURI.
    KESTRO_RETURN_IF_ERROR(CheckURLEncodedText("http.uri", http->uri, kMaxURILength));
    KESTRO_RETURN_IF_ERROR(CheckRequiredRange("http.timeout", http->timeout, kMaxTimeout));
    // Creation needs a retry of at least 1, because 0 counts as missing; a later patch may lower
    // it to 0.
    KESTRO_RETURN_IF_ERROR(CheckRequiredRange("http.retry", http->retry, kMaxRetry));
    KESTRO_RETURN_IF_ERROR(CheckText("http.secret", http->secret, kMaxSecretLength));
  }
  if (mcp) {
    KESTRO_RETURN_IF_ERROR(CheckAbsoluteURI("mcp.uri", mcp->uri, kMaxURILength));
    KESTRO_RETURN_IF_ERROR(CheckRequiredRange("mcp.timeout", mcp->timeout, kMaxTimeout));
    KESTRO_RETURN_IF_ERROR(CheckRequiredRange("mcp.retry", mcp->retry, kMaxRetry));
  }
  return core::Ok();
}

core::Status UpdateWorkerRequest::Validate() const {
  // Both sections are checked when both are given, although UpdateWorker applies the http one
  // alone. A body without sections passes.
  if (http) KESTRO_RETURN_IF_ERROR(CheckPatch("http", *http));
  if (mcp) KESTRO_RETURN_IF_ERROR(CheckPatch("mcp", *mcp));
  return core::Ok();
}

core::Status WorkerTestRequest::Validate() const {
  if (type.empty()) return v::Required("type");
  const std::string kind = core::Lower(type);
  if (kind != workers::kTypeHTTP && kind != workers::kTypeMCP) {
    return v::Rule("type", "oneof=http mcp");
  }
  // Guarantees the URI that TestWorker dereferences for this type; its content is checked further
  // down.
  if (type == workers::kTypeHTTP && !http_uri) return v::Required("http");
  if (type == workers::kTypeMCP && !mcp_uri) return v::Required("mcp");
  // The test allows 256 characters where a stored worker allows 100, so a URI can pass the test
  // and still be too long to create.
  if (http_uri) KESTRO_RETURN_IF_ERROR(CheckAbsoluteURI("http.uri", *http_uri, kMaxTestURILength));
  if (mcp_uri) KESTRO_RETURN_IF_ERROR(CheckAbsoluteURI("mcp.uri", *mcp_uri, kMaxTestURILength));
  return core::Ok();
}

// Found by json::value_to through argument-dependent lookup. It settles the kinds of the members;
// presence and ranges are left to Validate.
CreateWorkerRequest tag_invoke(json::value_to_tag<CreateWorkerRequest>, const json::value& jv) {
  const json::object& o = jf::AsObject(jv, "CreateWorkerRequest");
  CreateWorkerRequest r;
  r.id = jf::String(o, "id");
  // Stays optional here so that CreateWorker can apply its default of true.
  r.enabled = OptionalBool(o, "enabled");
  r.type = jf::String(o, "type");
  // A null pointer means the section was not given, and r.http then stays empty for Validate to
  // judge.
  if (const json::object* http = jf::Object(o, "http")) {
    HTTPWorkerConfigRequest h;
    h.uri = jf::String(*http, "uri");
    h.timeout = jf::Int(*http, "timeout");
    h.retry = jf::Int(*http, "retry");
    h.secret = jf::String(*http, "secret");
    r.http = std::move(h);
  }
  if (const json::object* mcp = jf::Object(o, "mcp")) {
    MCPWorkerConfigCreateRequest m;
    m.uri = jf::String(*mcp, "uri");
    m.timeout = jf::Int(*mcp, "timeout");
    m.retry = jf::Int(*mcp, "retry");
    r.mcp = std::move(m);
  }
  return r;
}

UpdateWorkerRequest tag_invoke(json::value_to_tag<UpdateWorkerRequest>, const json::value& jv) {
  const json::object& o = jf::AsObject(jv, "UpdateWorkerRequest");
  UpdateWorkerRequest r;
  r.enabled = OptionalBool(o, "enabled");
  // The flag lets the http section carry a secret; the mcp section is decoded without one.
  if (const json::object* http = jf::Object(o, "http")) r.http = DecodePatch(*http, true);
  if (const json::object* mcp = jf::Object(o, "mcp")) r.mcp = DecodePatch(*mcp, false);
  return r;
}

WorkerTestRequest tag_invoke(json::value_to_tag<WorkerTestRequest>, const json::value& jv) {
  const json::object& o = jf::AsObject(jv, "WorkerTestRequest");
  WorkerTestRequest r;
  r.type = jf::String(o, "type");
  // Only the URI is taken from a section, because TestWorker sets its own timeout, retry and
  // secret.
  if (const json::object* http = jf::Object(o, "http")) r.http_uri = jf::String(*http, "uri");
  if (const json::object* mcp = jf::Object(o, "mcp")) r.mcp_uri = jf::String(*mcp, "uri");
  return r;
}

// ---- answers ------------------------------------------------------------------------------

json::object WorkerResponse(const workers::ConfigBinding& w) {
  // Shared by the list, read, create and update answers, so a change here shows in all four.
  json::object out;
  out["id"] = w.config.id;
  out["enabled"] = w.config.enabled;
  out["binding"] = BindingJSON(w.binding);
  // Follows the same rule as UpdateWorker, which refuses static workers.
  const bool editable = w.binding.Type() != binding::BindingType::kStatic;
  if (const auto* http = std::get_if<workers::HTTPConfig>(&w.config.config)) {
    out["type"] = workers::kTypeHTTP;
    json::object section = NetworkedSection(*http);
    // The secret goes through api::SecretResponse instead of being copied into the section as it
    // is stored.
    section["secret"] =
        api::SecretResponse(http->secret, w.binding, w.binding, {.editable = editable});
    out["http"] = std::move(section);
  } else if (const auto* mcp = std::get_if<workers::MCPStreamableHTTPConfig>(&w.config.config)) {
    out["type"] = workers::kTypeMCP;
    out["mcp"] = NetworkedSection(*mcp);
  } else if (const auto* jtp = std::get_if<workers::JTPConfig>(&w.config.config)) {
    // The type is answered as "unknown", yet the settings still appear under "jtp".
    out["type"] = "unknown";
    json::object section = NetworkedSection(*jtp);
    section["secret"] =
        api::SecretResponse(jtp->secret, w.binding, w.binding, {.editable = editable});
    out["jtp"] = std::move(section);
  } else {
    // Any other kind of configuration, such as a mock worker, shows no section at all.
    out["type"] = "unknown";
  }
  return out;
}

// Judges the URI by its text alone, without resolving names; CheckWorkerAddress covers what a name
// resolves to. Link-local and unspecified literals are refused outright, and loopback only on the
// engine's own port.
core::Status CheckWorkerURI(const boost::urls::url_view& uri, const Options& options) {
  // Schemes are case-insensitive, so "HTTPS" must count as https both here and for the default
  // port below.
  const std::string scheme = core::Lower(uri.scheme());
  if (scheme != "http" && scheme != "https") {
    return URIRefused("worker URI must use http or https");
  }
  // Something like "http:path" has a scheme but no authority, so there would be no host to call.
  if (!uri.has_authority() || uri.host().empty()) return URIRefused("worker URI must name a host");

  bool loopback = false;
  std::optional<boost::asio::ip::address> literal;
  if (uri.host_type() == boost::urls::host_type::ipv4) {
    // Uses the address as the URL parser read it, so the classification works on the number and
    // not on its spelling.
    literal = boost::asio::ip::address_v4(uri.host_ipv4_address().to_uint());
  } else if (uri.host_type() == boost::urls::host_type::ipv6) {
    literal = boost::asio::ip::address_v6(uri.host_ipv6_address().to_bytes());
  }
  if (literal) {
    const auto kind = httpclient::ClassifyAddress(*literal);
    if (kind == httpclient::AddressClass::kLinkLocal) {
      return URIRefused(RefusalMessage(httpclient::EgressRefusal::kLinkLocal));
    }
    if (kind == httpclient::AddressClass::kUnspecified) {
      return URIRefused(RefusalMessage(httpclient::EgressRefusal::kUnspecified));
    }
    loopback = kind == httpclient::AddressClass::kLoopback;
  } else {
    // For a name, only "localhost" counts as loopback at this point, in any letter case.
    loopback = core::EqualFold(uri.host(), "localhost");
  }

  // The engine's own address: a worker there would have the engine call itself.
  if (options.own_port > 0) {
    // The port a call would really use: without an explicit one, https gives 443 and http gives
    // 80, so leaving the port out does not hide a match with own_port.
    const int port =
        uri.has_port() ? static_cast<int>(uri.port_number()) : (scheme == "https" ? 443 : 80);
    std::string_view own = options.own_host;
    // The configured host may be written "[::1]", while host_address() gives "::1" without
    // brackets. The size test keeps the front and back reads valid for an empty host.
    if (own.size() > 1 && own.front() == '[' && own.back() == ']')
      own = own.substr(1, own.size() - 2);
    const bool names_engine =
        loopback || (!IsWildcardHost(own) && core::EqualFold(uri.host_address(), own));
    if (port == options.own_port && names_engine) {
      return URIRefused(RefusalMessage(httpclient::EgressRefusal::kOwnAddress));
    }
  }
  return core::Ok();
}

// Both parameters are references that are used across a suspension, so the caller has to keep them
// alive until the task is done.
core::Task<core::Status> CheckWorkerAddress(const boost::urls::url_view& uri,
                                            const httpclient::EgressPolicy& policy) {
  // The policy's own judgement, worded as the worker answers word it.
  if (auto refusal = co_await httpclient::JudgeURL(policy, uri)) {
    // The client reads the worker wording, while the wrapped error keeps the policy's refusal for
    // code that inspects the cause.
    co_return api::Error(400, "Invalid URI", RefusalMessage(*refusal))
        .Wrapping(httpclient::EgressRefused(*refusal));
  }
  co_return core::Ok();
}

namespace {

// Makes a fresh transport for each call, so probes share nothing but the client options, which
// Initialize only reads.
class TransportMCPProbe final : public MCPProbe {
 public:
  explicit TransportMCPProbe(workers::ClientOptions client) : client_(std::move(client)) {}

  core::Task<core::Result<MCPServerInfo>> Initialize(const core::Context& ctx,
                                                     const boost::urls::url& uri) override {
    // Telemetry is optional; without it the default logger is used under the same component name.
    const core::Logger base =
        client_.telemetry ? client_.telemetry->ComponentLogger("workerapi.MCPProbe")
                          : core::DefaultLogger().With({{"component", "workerapi.MCPProbe"}});
    // The log field gets the redacted URI, and the transport gets the full one. The egress policy
    // is handed on as well, so the probe does not rest on the earlier address check alone.
    workers::MCPStreamableHTTPTransport transport(
        "test", std::string(uri.buffer()), 0,
        base.With({{"workerURI", httpclient::RedactURL(uri.buffer())}}), client_.egress);
    // The transport is a local of this coroutine, so it stays alive across the await and is gone
    // once the task ends.
    KESTRO_CO_ASSIGN_OR_RETURN(auto info, co_await transport.Initialize(ctx));
    co_return MCPServerInfo{info.name, info.version, info.description};
  }

 private:
  workers::ClientOptions client_;
};

}  // namespace

std::shared_ptr<MCPProbe> NewMCPProbe(workers::ClientOptions client) {
  return std::make_shared<TransportMCPProbe>(std::move(client));
}

// Completes the options before sharing them: the order of the first steps matters, because the
// handlers see the result as constant.
void RegisterRoutes(api::Server& server,
                    std::shared_ptr<const directors::DirectorManager> directors, Options options) {
  // Without a policy from the caller, one is made that knows the engine's own listener, so the
  // address checks have something to dereference.
  if (!options.egress) {
    auto own = std::make_shared<httpclient::EgressPolicy>();
    own->AddOwnListener(options.own_host, options.own_port);
    options.egress = std::move(own);
  }
  // Has to follow the default above, or the client could be left without a policy. One that the
  // client options already carry is kept.
  if (!options.client.egress) options.client.egress = options.egress;
  // directors and options are moved from here, so nothing below may read them.
  auto deps =
      std::make_shared<const Deps>(Deps{std::move(directors), std::move(options),
                                        core::DefaultLogger().With({{"component", "workerapi"}})});
  const api::Access read{.permission = identity::kOperationRead};
  const api::Access update{.permission = identity::kOperationUpdate};
  auto route = [&](std::string_view method, std::string_view path, std::string name,
                   api::Access access,
                   core::Task<core::Result<api::Reply>> (*handler)(api::RequestData&, DepsPtr)) {
    // The closure holds its own share of deps, because requests arrive long after this function
    // has returned.
    api::Declare(server, {method, path, std::move(name), access},
                 [deps, handler](api::RequestData& rd) { return handler(rd, deps); });
  };
  // The routes with a body take it decoded and validated.
  auto with_body = [&]<typename Body>(std::string_view method, std::string_view path,
                                      std::string name, api::Access access,
                                      core::Task<core::Result<api::Reply>> (*handler)(
                                          api::RequestData&, DepsPtr, Body)) {
    api::DeclareWithBody<Body>(server, {method, path, std::move(name), access},
                               [deps, handler](api::RequestData& rd, Body body) {
                                 // The body is moved into the handler's by-value parameter and so
                                 // lives in the coroutine frame, where views into it stay valid
                                 // across awaits.
                                 return handler(rd, deps, std::move(body));
                               });
  };
  route("GET", "/workers", "ListWorkersHandler", read, &ListWorkers);
  with_body("POST", "/workers", "CreateWorkerHandler", update, &CreateWorker);
  // Needs just the read permission, as the test changes no stored worker.
  with_body("POST", "/workers/test", "TestWorkerHandler", read, &TestWorker);
  route("GET", "/workers/:id", "GetWorkerHandler", read, &GetWorker);
  with_body("PATCH", "/workers/:id", "UpdateWorkerHandler", update, &UpdateWorker);
  route("DELETE", "/workers/:id", "DeleteWorkerHandler", update, &DeleteWorker);
  route("GET", "/workers/:id/health", "WorkerHealthHandler", read, &WorkerHealth);
  route("GET", "/workers/:id/tools", "ListWorkerToolsHandler", read, &ListWorkerTools);
  // Lies outside /workers, so it cannot be mistaken for a worker whose id is "refresh".
  route("GET", "/admin/workers/refresh", "RefreshWorkersHandler", read, &RefreshWorkers);
}

}  // namespace kestro::workerapi
