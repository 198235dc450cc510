/*
 * Builds directors from configuration and serves tool requests through them. For a chat call,
 * Resolve yields a snapshot, PopulateToolRequests turns the model's calls into requests with
 * secrets, tokens and metadata filled in, and ExecuteTools sends these to workers from a snapshot.
 * HandleToolRequirements takes the other route: it starts or confirms a user's authorization for
 * one tool ahead of a call. Both routes share MatchingProvider and AddSecrets. A DirectorManager
 * owns the directors and searches them in the order they were configured, and NewManager creates
 * the whole set or nothing.
 */
#include "directors/director.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/co_result.h"
#include "core/fault.h"
#include "core/ids.h"
#include "core/strings.h"
#include "storage/db.h"
#include "tool/errors.h"
#include "tool/text.h"
#include "workers/errors.h"
#include "workers/worker.h"

namespace kestro::directors {
namespace {

namespace json = boost::json;

// Without telemetry the default logger is used, with the component name attached as a field.
core::Logger ComponentLogger(const Services& services, std::string_view component) {
  return services.telemetry ? services.telemetry->ComponentLogger(component)
                            : core::DefaultLogger().With({{"component", std::string(component)}});
}

// Several failures as one error: the texts one per line; the first failure stays in the chain
// so its identity can still be tested.
core::Error JoinErrors(const std::vector<core::Error>& errors) {
  // The list must not be empty, since front() is read in either case. A single error is returned
  // as it is, with its own identity and payload; with two or more, say "a" and "b", the text
  // becomes "a" and "b" on separate lines.
  if (errors.size() == 1) return errors.front();
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.Message();
  }
  return core::Error::WithPayload(std::move(text), nullptr, &errors.front());
}

// Shared by AddUserAuthorization and HandleToolRequirements, so a blank user ID gives the same
// error whether a tool is being called or only authorized.
core::Error UserIDRequired() {
  return core::Fault(core::Code::kInvalidArgument, "tool_call_error", "a user ID must be provided")
      .ToError();
}

// The tool names a chat request's "tools" member asks for; an API error for any other shape.
core::Result<std::vector<std::string>> RequestedToolNames(const json::value& tools,
                                                          const core::Logger& logger) {
  // A mistyped "tools" member is answered as 400 "tool_not_found", the name clients expect.
  auto invalid = [&](std::string_view type) {
    // The offending type goes to the log only; the client gets the fixed text below.
    logger.Error("Invalid 'tools' argument type", {{"type", std::string(type)}});
    return core::Fault(core::Code::kInvalidArgument, "tool_not_found",
                       "invalid 'tools' argument type")
        .ToError();
  };
  const auto* list = tools.if_array();
  if (list == nullptr) return invalid(json::to_string(json::kind(tools.kind())));
  std::vector<std::string> names;
  names.reserve(list->size());
  // An entry is either a plain name or an object with the name under "function". For example
  // ["A.B", {"function": {"name": "C.D"}}] gives "A.B" and "C.D", in that order. One bad entry
  // rejects the whole list, and an empty array gives an empty list of names.
  for (const auto& entry : *list) {
    if (const auto* text = entry.if_string()) {
      names.emplace_back(*text);
      continue;
    }
    const auto* record = entry.if_object();
    // Each step yields null when the one before it is missing or has the wrong type, so the single
    // check below covers an entry that is no object, one without "function" and one without a
    // string "name".
    const json::value* function = record ? record->if_contains("function") : nullptr;
    const json::value* name =
        function && function->is_object() ? function->as_object().if_contains("name") : nullptr;
    if (name == nullptr || !name->is_string()) {
      return invalid(record ? "object" : std::string(json::to_string(entry.kind())));
    }
    names.emplace_back(name->as_string());
  }
  return names;
}

// Returns a reference, so the empty list has to be static: a local one would be gone when the
// caller reads it. Otherwise the reference points into req and lives only as long as req does.
const std::vector<std::string>& RequirementScopes(const tool::AuthorizationRequirement& req) {
  static const std::vector<std::string> kNone;
  return req.oauth2 ? req.oauth2->scopes : kNone;
}

}  // namespace

// The logger's field is built from id_ because the parameter id has already been moved from. That
// depends on id_ being declared before logger_ in the class, as members are initialised in
// declaration order.
Director::Director(std::string id, int max_tools, std::vector<tool::Name> default_tools,
                   std::unique_ptr<workers::Manager> manager, const Services& services)
    : id_(std::move(id)),
      max_tools_(max_tools),
      default_tools_(std::move(default_tools)),
      manager_(std::move(manager)),
      cloud_(services.cloud),
      tokens_(services.token_manager),
      secrets_(services.secret_store),
      usage_(services.usage),
      coordinator_(services.coordinator),
      logger_(ComponentLogger(services, "directors.Director").With({{"directorID", id_}})) {}

// The snapshot holds both the tool registry and the map from tools to workers. Passing the same
// one to PopulateToolRequests and ExecuteTools keeps lookup and dispatch consistent for a request,
// even when the set of workers changes in between.
core::Task<core::Result<std::shared_ptr<const workers::ToolSnapshot>>> Director::Resolve(
    const core::Context& ctx, const binding::CallerIdentity& caller) const {
  return manager_->Resolve(ctx, caller);
}

// A null tools pointer means that the request had no such member and selects the defaults; an
// empty array is a list of no tools and selects none. Names asked for explicitly are not held
// against default_tools_, but both ways end at the same limit check.
core::Task<core::Result<std::vector<std::shared_ptr<const tool::Definition>>>>
Director::GetChatRequestTools(const core::Context& ctx, const json::value* tools,
                              const binding::CallerIdentity& caller) const {
  KESTRO_CO_ASSIGN_OR_RETURN(auto registry, co_await manager_->Registry(ctx, caller));
  std::vector<std::shared_ptr<const tool::Definition>> selected;
  if (tools == nullptr) {
    selected = registry->GetDefaultToolDefinitions();
    logger_.Debug("Adding all tools to chat request",
                  {{"count", static_cast<std::int64_t>(selected.size())}});
    // An empty default list means no restriction. Names are compared without version, so a default
    // configured with one version still admits the tool under whichever version the registry
    // offers as its default. A default that the registry lacks is simply absent from the result.
    if (!default_tools_.empty()) {
      std::unordered_set<std::string> wanted;
      for (const auto& n : default_tools_) wanted.insert(n.KeyWithoutVersion());
      std::erase_if(selected, [&](const auto& def) {
        return !wanted.contains(def->GetName().KeyWithoutVersion());
      });
    }
  } else {
    KESTRO_CO_ASSIGN_OR_RETURN(auto names, RequestedToolNames(*tools, logger_));
    logger_.Debug("Adding tool definitions for list of tools",
                  {{"toolNames", core::Join(names, ",")}});
    selected.reserve(names.size());
    // The result keeps the order of the request, and a name given twice is selected twice and
    // counts twice towards the limit. The first name that cannot be parsed or found ends the
    // request with its error, so no partial list is returned.
    for (const auto& text : names) {
      KESTRO_CO_ASSIGN_OR_RETURN(auto name, tool::NameFromString(text));
      KESTRO_CO_ASSIGN_OR_RETURN(auto def, registry->Get(name));
      selected.push_back(std::move(def));
    }
  }
  // The limit is inclusive: with a maximum of 2, two tools pass and three give "3 (max 2)". The
  // size is cast to a signed type so that the comparison with the int limit is not made in
  // unsigned arithmetic.
  if (static_cast<std::int64_t>(selected.size()) > max_tools_) {
    co_return core::Fault(
        core::Code::kInvalidArgument, "tool_limit_exceeded",
        "too many tools included in the request: " + std::to_string(selected.size()) + " (max " +
            std::to_string(max_tools_) + ")")
        .ToError();
  }
  co_return selected;
}

// Failures are recorded per call rather than returned, so one bad call does not stop the others.
// The result's outcomes and requests both follow the order of calls, entry i belonging to call i,
// and a caller has to look at each outcome before it executes the matching request.
core::Task<PopulateResult> Director::PopulateToolRequests(const core::Context& ctx,
                                                          const workers::ToolSnapshot& snapshot,
                                                          std::optional<std::string> user_id,
                                                          const binding::CallerIdentity& caller,
                                                          std::vector<tool::Call> calls) const {
  PopulateResult out;
  // Both vectors get their final size before the loop. The references taken in it are held across
  // co_await and would dangle if a vector grew.
  out.outcomes.resize(calls.size());
  out.requests.resize(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    tool::Call& call = calls[i];
    tool::Request& request = out.requests[i];
    tool::RequirementsOutcome& outcome = out.outcomes[i];
    // The run ID is new for each call, while the execution ID comes from the call itself, so that
    // a response can be matched to it.
    request.run_id = tool::ExecutionID::New();
    request.execution_id = std::move(call.execution_id);
    auto found = snapshot.registry->Get(call.tool);
    // An unknown tool leaves its request with just the two IDs: no tool name, context or inputs
    // are set.
    if (!found) {
      outcome.err = found.error();
      continue;
    }
    const tool::Definition& def = **found;
    // The name is rebuilt from the definition that was found, not copied from the call, so it
    // carries that definition's version. ExecuteTools looks up the worker by the key of this name.
    request.tool = tool::Name{def.tool_name, def.toolkit.name, def.toolkit.version};
    request.context = tool::RequestContext{};
    request.context.user_id = user_id.value_or("");
    // This must follow the reset of the context, because it writes secrets, authorization and
    // metadata into it. It also sets outcome.success, which the input check below may then turn to
    // false but never back to true.
    co_await ApplyRequirements(ctx, caller, def, user_id, request, outcome, out.challenges);
    request.inputs = std::move(call.inputs);
    request.EnsureDefaults();
    // Only the presence of a required input is checked, not its type or value, and only the first
    // missing one is reported. Requirements have been applied by now, so a call failing here may
    // already have added an entry to the challenges.
    for (const auto& param : def.input.parameters) {
      if (param.required && !request.inputs.contains(param.name)) {
        outcome.success = false;
        outcome.err = core::Fault(core::Code::kInvalidArgument, "tool_call_error",
                                  "missing required input '" + param.name + "' for tool '" +
                                      def.GetName().String() + "'")
                          .ToError();
        break;
      }
    }
  }
  co_return out;
}

// Fills the request's context and the outcome from the tool's declared requirements. The three
// kinds are handled independently: a missing secret does not keep the authorization or metadata
// from being tried, so the outcome can report problems of several kinds at once.
core::Task<void> Director::ApplyRequirements(
    const core::Context& ctx, const binding::CallerIdentity& caller, const tool::Definition& def,
    const std::optional<std::string>& user_id, tool::Request& request,
    tool::RequirementsOutcome& outcome,
    std::vector<tool::AuthorizationRequirement>& challenges) const {
  // A kind of requirement that the tool does not declare counts as met, hence the start at true.
  // The branches below replace the whole section with the real outcome.
  outcome.authorization.success = true;
  outcome.secrets.success = true;
  outcome.metadata.success = true;
  if (def.HasRequirements()) {
    const auto& reqs = *def.requirements;
    if (!reqs.secrets.empty()) {
      auto added = co_await AddSecrets(ctx, caller, reqs.secrets);
      // The values are handed over even when some secrets failed; the outcome is what tells
      // whether they are complete.
      outcome.secrets = std::move(added.outcome);
      request.context.secrets = std::move(added.values);
    }
    if (reqs.authorization) {
      outcome.authorization = co_await AddUserAuthorization(ctx, caller, *reqs.authorization,
                                                            user_id, request, challenges);
    }
    if (!reqs.metadata.empty()) {
      auto added = co_await AddMetadata(ctx, caller, def);
      outcome.metadata = std::move(added.outcome);
      request.context.metadata = std::move(added.values);
    }
  }
  // With the secrets incomplete and the other two met, the result is false. An authorization still
  // waiting for the user counts as met here and shows only in the challenges.
  outcome.success =
      outcome.authorization.success && outcome.secrets.success && outcome.metadata.success;
}

// Looks up each secret and carries on after a failure, so that every missing one is reported.
// Values follow the order of the requirements, while outcome items are filed by key, so a key
// declared twice has two values but one item.
core::Task<Director::ItemsResult> Director::AddSecrets(
    const core::Context& ctx, const binding::CallerIdentity& caller,
    const std::vector<tool::SecretRequirement>& secrets) const {
  ItemsResult result;
  result.values.resize(secrets.size());
  result.outcome.success = true;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    const auto& key = secrets[i].key;
    auto& item = result.outcome.items[key];
    item.key = key;
    // Starting from "not found" makes an absent secret store look the same as a store without the
    // key, and both take the branch for missing secrets below.
    core::Result<SecretValue> found = core::Error(storage::kErrKeyNotFound);
    if (secrets_) found = co_await secrets_->GetSecretForCaller(ctx, caller, key);
    if (found) {
      // Under the key as the tool declares it: the store matches keys without letter case, and a
      // tool looks its secret up by its own spelling.
      result.values[i] = tool::KeyValue{key, std::move(found->value)};
      continue;
    }
    result.outcome.success = false;
    // A missing secret is something the user can put right, so it is logged as information and
    // becomes a failed precondition naming the key. Any other failure comes from the store itself;
    // it is logged as an error and wrapped with its cause kept.
    if (found.error().Is(storage::kErrKeyNotFound)) {
      logger_.Info("Missing secret", {{"key", key}});
      item.err = core::Fault(core::Code::kFailedPrecondition, "tool_requirements_not_met",
                             "secret not found: " + key)
                     .ToError();
    } else {
      logger_.Error("Error getting secret", {{"key", key}, {"error", found.error().Message()}});
      item.err = core::Wrap("error getting secret", found.error());
    }
  }
  co_return result;
}

// Finds the provider for a requirement among those bound to the caller's tenant. Success implies
// that tokens_ is set, and AddUserAuthorization and StartAuthorizationChallenge rely on this when
// they use tokens_ without a check of their own.
core::Task<core::Result<std::shared_ptr<AuthProvider>>> Director::MatchingProvider(
    const core::Context& ctx, const binding::CallerIdentity& caller,
    const tool::AuthorizationRequirement& requirement) const {
  if (!tokens_) {
    const std::string& which = requirement.id.empty() ? requirement.provider_id : requirement.id;
    co_return core::Error("provider not found with provider ID: '" + which + "'");
  }
  std::vector<binding::Binding> bindings{binding::TenantBinding(caller.tenant_id)};
  // An explicit ID is final: when it does not resolve, its error is returned and provider_id is
  // not tried.
  if (!requirement.id.empty()) {
    co_return co_await tokens_->FetchActiveProvider(ctx, requirement.id, bindings);
  }
  // Without an explicit ID, provider_id is first tried as the ID of one particular provider, then
  // as a provider ID with a single active match. Any failure of the first lookup leads to the
  // second, and it is the second one's error that the caller sees.
  auto by_id = co_await tokens_->FetchActiveProvider(ctx, requirement.provider_id, bindings);
  if (by_id) co_return by_id;
  co_return co_await tokens_->FetchSingleActiveProviderByProviderID(ctx, requirement.provider_id,
                                                                    bindings);
}

// Puts the user's token into the request's context when there is one. Errors are returned inside
// the outcome, and a blank user ID is refused before any provider is looked up.
core::Task<tool::AuthorizationRequirementOutcome> Director::AddUserAuthorization(
    const core::Context& ctx, const binding::CallerIdentity& caller,
    const tool::AuthorizationRequirement& requirement, const std::optional<std::string>& user_id,
    tool::Request& request, std::vector<tool::AuthorizationRequirement>& challenges) const {
  tool::AuthorizationRequirementOutcome outcome;
  if (tool::IsNilOrWhiteSpace(user_id)) {
    outcome.err = UserIDRequired();
    co_return outcome;
  }
  auto provider = co_await MatchingProvider(ctx, caller, requirement);
  if (!provider) {
    outcome.err = provider.error();
    co_return outcome;
  }
  auto token = co_await tokens_->TryGetToken(ctx, caller, **provider, *user_id,
                                             RequirementScopes(requirement));
  if (!token) {
    outcome.err = core::Wrap("error getting token", token.error());
    co_return outcome;
  }
  // An empty token is not an error: the user has yet to authorize. The requirement is added to the
  // challenges for the caller to act on, and the outcome still succeeds, so a caller that reads
  // only the success flag would miss it.
  if (!token->access_token.empty()) {
    request.context.authorization =
        tool::AuthorizationContext{std::move(token->access_token), std::move(token->user_info)};
  } else {
    challenges.push_back(requirement);
  }
  outcome.success = true;
  co_return outcome;
}

// Requires def.requirements to be set, which ApplyRequirements has checked. As with secrets, a
// failing key does not stop the rest, and each position in the values has its key even when the
// value stays empty.
core::Task<Director::ItemsResult> Director::AddMetadata(const core::Context& ctx,
                                                        const binding::CallerIdentity& caller,
                                                        const tool::Definition& def) const {
  ItemsResult result;
  result.outcome.success = true;
  const auto& keys = def.requirements->metadata;
  result.values.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& key = keys[i].key;
    auto& item = result.outcome.items[key];
    item.key = key;
    result.values[i].key = key;
    auto fail = [&](core::Error err) {
      item.err = std::move(err);
      result.outcome.success = false;
    };
    if (key == "client_id") {
      // The client ID belongs to the tool's auth provider, so without an authorization requirement
      // there is nothing to look it up by. The check also guards the dereference of the
      // authorization below.
      if (!def.HasAuthorizationRequirement()) {
        fail(core::Error("tool metadata key '" + key + "' requires an authorization requirement"));
        continue;
      }
      auto provider = co_await MatchingProvider(ctx, caller, *def.requirements->authorization);
      if (!provider) {
        fail(core::Wrap("error getting provider", provider.error()));
        continue;
      }
      auto client_id = (*provider)->OAuth2ClientID();
      if (!client_id) {
        fail(core::Error("provider for key '" + key + "' is not an OAuth2 provider"));
        continue;
      }
      result.values[i].value = *client_id;
    } else if (key == "coordinator_url") {
      result.values[i].value = cloud_.coordinator_url;
    } else {
      // An unknown key only gives a warning: its value stays empty and the outcome is not marked
      // as failed, so the tool can still run.
      logger_.Warn("Unsupported tool metadata key", {{"key", key}});
    }
  }
  co_return result;
}

// An empty optional means that the tool has no requirements at all. Otherwise the response is
// "completed" when nothing is left to do, or comes back as "pending" with the URL the user has to
// visit. Metadata requirements play no part here.
core::Task<core::Result<std::optional<tool::AuthorizationResponse>>>
Director::HandleToolRequirements(const core::Context& ctx, const binding::CallerIdentity& caller,
                                 const tool::Definition& def,
                                 const std::optional<std::string>& user_id) const {
  if (!def.HasRequirements()) co_return std::optional<tool::AuthorizationResponse>{};
  const auto& reqs = *def.requirements;
  std::optional<tool::AuthorizationResponse> response;
  if (reqs.authorization) {
    if (tool::IsNilOrWhiteSpace(user_id)) co_return UserIDRequired();
    KESTRO_CO_ASSIGN_OR_RETURN(auto started, co_await StartAuthorizationChallenge(
                                                 ctx, caller, *reqs.authorization, *user_id));
    response = std::move(started);
  }
  // While the user still has to act, the response goes back as it is and secrets are not looked
  // at. They are checked once authorization is complete, or at once when the tool needs none.
  const bool incomplete = response && (response->status == "pending" ||
                                       response->status == "failed" || response->status.empty());
  if (!incomplete) {
    if (!reqs.secrets.empty()) {
      auto added = co_await AddSecrets(ctx, caller, reqs.secrets);
      if (!added.outcome.success) {
        // Walks the requirements in declared order rather than the items, so the error returned is
        // that of the first declared secret that failed.
        for (const auto& secret : reqs.secrets) {
          const auto& item = added.outcome.items[secret.key];
          if (item.err) co_return *item.err;
        }
      }
    }
    // A tool that needs only secrets or metadata has no response yet, so one is created here to
    // carry the status and user ID.
    if (!response) response.emplace();
    response->status = "completed";
    response->user_id = user_id.value_or("");
  }
  co_return response;
}

// Ends in one of three ways: an error, "completed" with the token the user already has, or
// "pending" with a URL from a newly started challenge. The existing status is checked first so
// that a user who has authorized is not asked again.
core::Task<core::Result<tool::AuthorizationResponse>> Director::StartAuthorizationChallenge(
    const core::Context& ctx, const binding::CallerIdentity& caller,
    const tool::AuthorizationRequirement& requirement, std::string_view user_id) const {
  auto provider = co_await MatchingProvider(ctx, caller, requirement);
  if (!provider) {
    // An inactive provider keeps its own error so that callers can tell it apart. All other lookup
    // failures are logged in detail and reported as an unsupported provider.
    if (provider.error().Is(kErrProviderNotActive)) {
      logger_.Warn("Provider is not active", {{"authRequirement", requirement.provider_id},
                                              {"error", provider.error().Message()}});
      co_return std::move(provider).error();
    }
    logger_.Error("Error fetching provider", {{"error", provider.error().Message()}});
    // "unsupported authorization provider ID '…' (providerID '…')", with the sentinel's identity.
    const core::Error unsupported(kErrUnsupportedAuthorizationProvider);
    co_return core::Error::WithPayload(std::string(kErrUnsupportedAuthorizationProvider.text) +
                                           " ID '" + requirement.id + "' (providerID '" +
                                           requirement.provider_id + "')",
                                       nullptr, &unsupported);
  }
  auto& p = **provider;
  logger_.Debug("Validating authorization challenge", {{"challenge", requirement.provider_id}});
  // Validation comes before the status check, so a requirement the provider rejects fails even for
  // a user who already has a token.
  if (auto valid = p.ValidateChallenge(requirement); !valid) {
    logger_.Warn("Failed to validate authorization challenge",
                 {{"error", valid.error().Message()}});
    co_return std::move(valid).error();
  }
  logger_.Debug("Starting authorization challenge", {{"providerID", p.ID()}});
  const auto& scopes = RequirementScopes(requirement);
  auto status = co_await tokens_->GetAuthorizationStatus(ctx, caller, p, user_id, scopes);
  if (!status) co_return core::Wrap("error checking authorization status", status.error());

  tool::AuthorizationResponse response;
  response.user_id = std::string(user_id);
  if (status->status == "failed") {
    logger_.Error("Authorization failed", {{"id", status->id}});
    // The status ID goes along as detail, while the sentinel keeps the failure recognisable to
    // callers.
    co_return core::Error::WithDetail(kErrAuthorizationFailed, status->id);
  }
  if (status->status == "completed") {
    logger_.Debug("Authorization already exists", {{"id", status->id}});
    response.id = status->id;
    response.provider_id = status->provider_id;
    response.scopes = status->scopes;
    response.status = "completed";
    response.context =
        tool::AuthorizationContext{std::move(status->token), std::move(status->user_info)};
    co_return response;
  }
  logger_.Debug("Authorization not found",
                {{"id", status->id}, {"challenge", requirement.provider_id}});
  // Each started challenge gets its own random state value. The callback below is the two settings
  // joined as they stand, with no slash added between them.
  const std::string state = core::NewUUIDv4();
  const std::string callback = cloud_.coordinator_url + cloud_.callback_path;
  auto started = co_await p.StartAuthorizationChallenge(ctx, caller, *tokens_, requirement,
                                                        callback, user_id, state);
  if (!started) co_return core::Wrap("error starting authorization challenge", started.error());
  // The consent link carries the request's state: only where it leads is logged.
  logger_.Debug("Authorization URL", {{"url", core::RedactURLsIn(started->url)}});
  // The ID of a pending response is the provider's request ID behind "ar_": a request ID of "x1"
  // gives "ar_x1". A completed response carries the ID from the status unchanged.
  response.id = "ar_" + started->request_id;
  response.provider_id = p.ID();
  response.scopes = scopes;
  response.status = "pending";
  response.url = std::move(started->url);
  co_return response;
}

// Runs the requests one after another and returns responses in the same order. A failure to reach
// a tool ends the batch with an error, and responses already collected are dropped although those
// tools have run. A tool that answers with a failure does not end it; its response is kept like
// the others.
core::Task<core::Result<std::vector<tool::Response>>> Director::ExecuteTools(
    const core::Context& ctx, const workers::ToolSnapshot& snapshot,
    std::vector<tool::Request> requests, const binding::CallerIdentity& caller) const {
  logger_.Debug("Number of tool requests", {{"count", static_cast<std::int64_t>(requests.size())}});
  std::vector<tool::Response> responses;
  responses.reserve(requests.size());
  for (const tool::Request& request : requests) {
    const std::string full_name = request.tool.String();
    auto it = snapshot.workers->find(request.tool.Key());
    // A missing entry and an empty worker list are treated alike, which also makes the front()
    // below valid.
    if (it == snapshot.workers->end() || it->second.empty()) {
      // The API frame logs this failure when it answers 500.
      co_return core::Error::WithDetail(kErrNoWorkersForTool, full_name);
    }
    const std::shared_ptr<workers::Worker>& worker = it->second.front();
    logger_.Debug("Invoking worker", {{"workerID", worker->WorkerID()}, {"toolName", full_name}});
    // The request is passed without being moved from, because ReportExecution reads it afterwards
    // on both paths.
    auto response = co_await worker->ExecuteTool(ctx, request);
    if (!response.ok()) {
      // The failure is reported before either return below, so a batch that ends early still
      // leaves a usage record for the request that ended it.
      ReportExecution(caller, request, worker->WorkerID(), nullptr, &response.error());
      core::Error failed = core::Error::WithDetail(kErrExecutionFailed,
                                                   full_name + ": " + response.error().Message());
      // A worker's own answer (its status) names no address: the caller is told it. Transport
      // and other internal failures stay in the logs.
      if (response.error().Is(workers::kErrNon200Response)) {
        // The fault gives the caller the full message, while the wrapped error keeps
        // kErrExecutionFailed in the chain.
        co_return core::Fault(core::Code::kInternal, "internal_error", failed.Message())
            .Wrapping(failed);
      }
      co_return failed;
    }
    ReportExecution(caller, request, worker->WorkerID(), &*response, nullptr);
    responses.push_back(std::move(response).value());
  }
  logger_.Debug("Number of tool responses",
                {{"count", static_cast<std::int64_t>(responses.size())}});
  // Reached only when each request got a response. What is logged here is the tools' own results,
  // not failures of transport.
  for (const auto& response : responses) {
    const auto* error =
        response.output && response.output->error ? &*response.output->error : nullptr;
    if (response.success) {
      logger_.Debug("Tool execution succeeded", {{"executionID", response.execution_id}});
    } else if (error == nullptr) {
      logger_.Error("Tool execution failed without error message",
                    {{"executionID", response.execution_id}});
    } else {
      logger_.Error(
          "Tool execution failed",
          {{"executionID", response.execution_id},
           {"error", error->message},
           {"developerMessage",
            error->developer_message.empty() ? std::string("none") : error->developer_message}});
    }
  }
  co_return responses;
}

// Exactly one of response and error must be set: with a null error, response is dereferenced
// unchecked. Without a usage sink the call does nothing.
void Director::ReportExecution(const binding::CallerIdentity& caller, const tool::Request& request,
                               std::string_view worker_id, const tool::Response* response,
                               const core::Error* error) const {
  if (!usage_) return;
  json::object props;
  props["run_id"] = request.run_id.String();
  props["execution_id"] = request.execution_id;
  props["user_id"] = request.context.user_id;
  props["worker_id"] = worker_id;
  props["toolkit_name"] = request.tool.toolkit_name;
  props["tool_name"] = request.tool.tool_name;
  props["tool_version"] = request.tool.toolkit_version;
  props["fully_qualified_tool_name"] = request.tool.String();
  if (error != nullptr) {
    props["execution_error"] = error->Message();
    usage_->Capture("Tool execution failed", caller, std::move(props));
    return;
  }
  props["execution_duration_ms"] = response->duration;
  props["is_execution_success"] = response->success;
  // These fields describe an error reported by the tool itself. The developer message and retry
  // delay are left out when absent instead of being sent empty.
  if (response->output && response->output->error) {
    const auto& e = *response->output->error;
    props["execution_error"] = e.message;
    if (!e.developer_message.empty()) props["execution_error_dev_message"] = e.developer_message;
    props["is_execution_error_retryable"] = e.can_retry;
    if (e.retry_after_ms) props["execution_error_retry_after_ms"] = *e.retry_after_ms;
  }
  // The event name says that the worker answered. A tool that answered with a failure is reported
  // under it too, with is_execution_success set to false.
  usage_->Capture("Tool execution succeeded", caller, std::move(props));
}

// An engine that is not cloud-hosted gets a default-constructed limit without asking anyone. A
// hosted one needs the coordinator, and its absence is an error rather than a missing limit.
core::Task<core::Result<cloud::WorkerLimit>> Director::GetWorkerLimit(
    const core::Context& ctx, std::string_view raw_credential) const {
  if (!cloud_.cloud_hosted) co_return cloud::WorkerLimit{};
  if (!coordinator_) co_return core::Error("coordinator is not set");
  co_return co_await coordinator_->GetWorkerLimit(ctx, raw_credential);
}

// Creates a director from its configuration, or fails. Worker failures are collected and returned
// together, while a duplicate worker ID or a bad default tool name ends the work at once.
core::Task<core::Result<std::unique_ptr<Director>>> NewDirector(const core::Context& ctx,
                                                                const DirectorOptions& config,
                                                                const Services& services) {
  auto logger = ComponentLogger(services, "directors.Director").With({{"directorID", config.id}});
  workers::ClientOptions client;
  client.development = services.development;
  client.telemetry = services.telemetry;
  client.development_secret = services.development_secret;

  std::set<std::string> seen;
  std::vector<std::shared_ptr<workers::Worker>> built;
  std::vector<core::Error> failures;
  for (const auto& entry : config.workers) {
    // The ID is recorded before the enabled flag is looked at, so a disabled worker still reserves
    // its ID: two entries "a", one of them disabled, are refused as duplicates.
    if (!seen.insert(entry.id).second) {
      co_return core::Error::WithDetail(kErrDuplicateWorkerID,
                                        "ID \"" + entry.id + "\", director \"" + config.id + "\"");
    }
    if (!entry.enabled) continue;
    auto worker = co_await workers::NewWorker(ctx, entry, client);
    if (!worker) {
      logger.Error("Failed to create new worker",
                   {{"workerID", entry.id}, {"error", worker.error().Message()}});
      failures.push_back(worker.error());
      continue;
    }
    built.push_back(std::move(*worker));
  }
  // One failed worker fails the director even when others were built. Because this comes before
  // the empty check, a director whose workers all failed reports their errors, and "no workers" is
  // left for one with none enabled.
  if (!failures.empty()) co_return JoinErrors(failures);
  if (built.empty()) {
    co_return core::Error::WithDetail(kErrNoWorkers, "director \"" + config.id + "\"");
  }
  if (built.size() == 1 && !services.development) {
    logger.Warn(
        "Director has only one active worker defined. This is not recommended for production. "
        "Define at least a few workers to leverage Kestro Engine's resilience logic");
  }
  std::vector<tool::Name> defaults;
  for (const auto& text : config.default_tools) {
    auto name = tool::NameFromString(text);
    if (!name) co_return core::Wrap("invalid default tool name", name.error());
    defaults.push_back(std::move(*name));
  }
  workers::ManagerOptions options;
  options.director_id = config.id;
  // The built workers are moved away here, so the checks on their number have to come earlier.
  options.static_workers = std::move(built);
  options.store = services.worker_store;
  options.cache = services.cache;
  options.client = client;
  KESTRO_CO_ASSIGN_OR_RETURN(auto manager, workers::NewManager(std::move(options)));
  co_return std::make_unique<Director>(config.id, config.max_tools, std::move(defaults),
                                       std::move(manager), services);
}

DirectorManager::DirectorManager(std::vector<std::unique_ptr<Director>> directors,
                                 core::Logger logger)
    : directors_(std::move(directors)), logger_(std::move(logger)) {}

// The pointer is borrowed: the manager keeps ownership, so it must not outlive the manager. A
// linear search returns the first match in configured order.
core::Result<Director*> DirectorManager::GetDirector(std::string_view id) const {
  for (const auto& d : directors_) {
    if (d->ID() == id) return d.get();
  }
  return core::Error(kErrDirectorNotFound);
}

// Gives the first director in configured order.
core::Result<Director*> DirectorManager::GetAnyDirector() const {
  if (directors_.empty()) return core::Error(kErrDirectorNotFound);
  return directors_.front().get();
}

// Directors are asked in order and the first that has the tool wins. An error while loading a
// registry ends the search, even if a later director could have offered the tool; a registry that
// merely lacks it does not.
core::Task<core::Result<std::shared_ptr<const tool::Definition>>> DirectorManager::FindTool(
    const core::Context& ctx, const tool::Name& name, const binding::CallerIdentity& caller) const {
  for (const auto& d : directors_) {
    KESTRO_CO_ASSIGN_OR_RETURN(auto registry, co_await d->WorkerManager().Registry(ctx, caller));
    auto found = registry->Get(name);
    if (found) co_return found;
  }
  // Whether the name or only its version is unknown, no director offers the tool.
  co_return core::Error(tool::kErrToolDefinitionNotFound);
}

core::Task<core::Result<std::vector<std::shared_ptr<const tool::Definition>>>>
DirectorManager::GetAllTools(const core::Context& ctx,
                             const binding::CallerIdentity& caller) const {
  std::vector<std::shared_ptr<const tool::Definition>> all;
  std::unordered_set<std::string> seen;
  for (const auto& d : directors_) {
    KESTRO_CO_ASSIGN_OR_RETURN(auto registry, co_await d->WorkerManager().Registry(ctx, caller));
    for (auto& def : registry->GetDefaultToolDefinitions()) {
      // With several directors a tool offered by more than one is listed once, taken from the
      // earliest. With a single director the set is skipped altogether, as there is no other
      // director to overlap with.
      if (directors_.size() == 1 || seen.insert(def->GetName().Key()).second) {
        all.push_back(std::move(def));
      }
    }
  }
  co_return all;
}

// Joins the directors' lists in configured order without removing duplicates, so a worker listed
// by two directors appears twice. The first failing director ends the call.
core::Task<core::Result<std::vector<workers::ConfigBinding>>> DirectorManager::GetAllWorkers(
    const core::Context& ctx, const binding::CallerIdentity& caller) const {
  std::vector<workers::ConfigBinding> all;
  for (const auto& d : directors_) {
    KESTRO_CO_ASSIGN_OR_RETURN(auto list,
                               co_await d->WorkerManager().WorkerConfigBindings(ctx, caller, true));
    all.insert(all.end(), std::make_move_iterator(list.begin()),
               std::make_move_iterator(list.end()));
  }
  co_return all;
}

// Every entry is tried even after a failure, so that one start-up attempt shows all configuration
// errors. With three directors of which two fail, the result is an error carrying both texts and
// the one that was built is discarded.
core::Task<core::Result<std::unique_ptr<DirectorManager>>> NewManager(
    const core::Context& ctx, const std::vector<DirectorOptions>& directors,
    const Services& services) {
  auto logger = ComponentLogger(services, "directors.Manager");
  std::vector<std::unique_ptr<Director>> built;
  std::vector<core::Error> failures;
  for (const auto& entry : directors) {
    auto director = co_await NewDirector(ctx, entry, services);
    if (!director) {
      failures.push_back(director.error());
      continue;
    }
    logger.Debug("Director loaded", {{"directorID", entry.id}});
    built.push_back(std::move(*director));
  }
  if (!failures.empty()) co_return JoinErrors(failures);
  // Any failure has returned above, so this is reached only when the configuration lists no
  // directors.
  if (built.empty()) co_return core::Error(kErrNoDirectors);
  co_return std::make_unique<DirectorManager>(std::move(built), std::move(logger));
}

}  // namespace kestro::directors
