/*
 * Asks the hosted coordinator over HTTP and turns its answers into identities, permissions, worker
 * limits and authorization results. A call builds a request, awaits the shared client and hands
 * the body to a free parsing function; the permission check goes by the status alone. The parsers
 * keep no state, so they run without a server. Failures come back as core::Result errors, and
 * those of key validation are logged as well. The coroutines read their view and reference
 * arguments while they run, so what these refer to must outlive the task.
 */
#include "cloud/coordinator.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "cloud/json_util.h"
#include "cloud/wire.h"
#include "core/json_fields.h"

namespace kestro::cloud {

namespace json = boost::json;

namespace {

// Per-call time limits are not set here: each request that has one puts it in its own overrides.
httpclient::Options ClientOptions(const CloudOptions& options, const core::Logger& logger) {
  httpclient::Options o;
  o.max_response_body = options.max_response_body;
  o.logger = logger;
  return o;
}

std::string Bearer(std::string_view credential) { return "Bearer " + std::string(credential); }

// Reads the "data" of a validation envelope whose code is 200: a JSON string is a refusal
// message, anything else must be the identity object.
core::Result<binding::CallerIdentity> ParseValidationData(const json::value* data,
                                                          std::string_view api_key,
                                                          const core::Logger& logger) {
  // A null pointer means the member is absent. A JSON null is a value, passes on to
  // DecodeCallerIdentity and comes back as an empty identity, which the caller's completeness
  // check then rejects.
  if (data == nullptr) {
    core::Error err("validation answer has no data");
    logger.Error("Error deserializing JSON body", {{"error", err}});
    return err;
  }
  if (data->is_string()) {
    // Masked before both uses, so neither the log record nor the error text repeats a key that the
    // coordinator echoed.
    std::string message = Redact(std::string(data->get_string()), api_key);
    logger.Error("Validation failed with message", {{"msg", message}});
    // The payload says 200 because this path is reached only under that envelope code; its
    // presence is what tells a refusal from a decoding failure.
    return core::Error::WithPayload(message, std::make_shared<ValidationRefused>(200));
  }
  auto identity = DecodeCallerIdentity(*data);
  if (!identity.ok()) {
    logger.Error("Error deserializing JSON body", {{"error", identity.error()}});
    return identity.error();
  }
  return identity;
}

}  // namespace

std::string FormatFinishCode(double code) {
  // The bound keeps the cast within the range of int64, and the finite test keeps infinities and
  // NaN away from it. So 500.0 gives "500", while 500.5 and 1e15 fall through to the "%g" form,
  // which keeps six significant digits.
  if (std::isfinite(code) && std::trunc(code) == code && std::fabs(code) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(code));
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", code);
  return buf;
}

core::Result<binding::CallerIdentity> DecodeCallerIdentity(const json::value& value) {
  binding::CallerIdentity id;
  // Not an error here: the caller decides whether an identity with empty fields will do.
  if (value.is_null()) return id;
  if (!value.is_object()) return core::Error("caller identity is not a JSON object");
  const json::object& obj = value.get_object();
  struct Field {
    std::string_view key;
    std::string* target;
  };
  // The targets point into `id`, so each text lands in its field directly. The first field of a
  // wrong type ends the function, and the partly filled identity is dropped.
  for (const Field& f :
       {Field{"customer_id", &id.customer_id}, Field{"tenant_id", &id.tenant_id},
        Field{"project_id", &id.project_id}, Field{"account_id", &id.account_id}}) {
    KESTRO_ASSIGN_OR_RETURN(auto text, OptionalString(obj, f.key));
    if (text) *f.target = std::move(*text);
  }
  // Assigned as an optional, unlike the four fields above, so an absent user stays distinct from
  // an empty one.
  KESTRO_ASSIGN_OR_RETURN(id.user_id, OptionalString(obj, "UserID"));
  return id;
}

// The members must stay declared in this order: the logger is built from the moved-in `options_`,
// and the client from both. The parameter itself is empty-handed after the move, so the later
// initializers read the member.
Coordinator::Coordinator(CloudOptions options)
    : options_(std::move(options)),
      logger_(options_.logger.value_or(core::DefaultLogger())
                  .With({{"component", "cloud.Coordinator"}})),
      client_(ClientOptions(options_, logger_)) {}

// Plain concatenation: no slash is added or removed, so the configured path has to bring its own.
std::string Coordinator::ValidateURL() const {
  return options_.coordinator_url + options_.validate_path;
}

std::string Coordinator::CheckPermissionURL() const {
  return options_.coordinator_url + options_.check_permission_path;
}

std::string Coordinator::WorkerLimitURL() const {
  return options_.coordinator_url + "/workers/limit";
}

std::string Coordinator::OAuthCallbackURL() const {
  return options_.coordinator_url + options_.callback_path;
}

std::string Coordinator::FinishURL(std::string_view state) const {
  // Escaping keeps the state a single parameter value: "a&b=c" becomes "a%26b%3Dc".
  return options_.coordinator_url + options_.finish_auth_path + "?request_id=" + QueryEscape(state);
}

core::Result<binding::CallerIdentity> ParseValidationAnswer(std::string_view body,
                                                            std::string_view api_key,
                                                            const core::Logger& logger) {
  // Reads the envelope's members; only "data" is left for later.
  auto envelope = [&]() -> core::Result<json::object> {
    // The macro returns from the lambda, not from the whole function, so parse errors still reach
    // the wrapping and logging below.
    KESTRO_ASSIGN_OR_RETURN(json::value doc, ParseJSON(body));
    if (!doc.is_object()) return core::Error("validation answer is not a JSON object");
    return std::move(doc.get_object());
  }();
  std::optional<std::int64_t> code;
  std::optional<std::string> msg;
  core::Status decoded = envelope.ok() ? core::Status() : core::Status(envelope.error());
  if (decoded.ok()) {
    // Both members are read before either is judged; when both have a wrong type, the error names
    // "code".
    auto c = OptionalInteger(*envelope, "code");
    auto m = OptionalString(*envelope, "msg");
    if (!c.ok()) {
      decoded = c.error();
    } else if (!m.ok()) {
      decoded = m.error();
    } else {
      code = *c;
      msg = *m;
    }
  }
  if (!decoded.ok()) {
    core::Error err = core::Wrap("failed to decode validation answer", decoded.error());
    logger.Error("Error deserializing JSON body", {{"error", err}});
    return err;
  }

  // A missing code counts as 0 and therefore as a refusal: {"msg":"nope"} fails with the text
  // "nope" and carries ValidationRefused with code 0.
  std::int64_t envelope_code = code.value_or(0);
  if (envelope_code != 200) {
    std::string message = Redact(msg.value_or(""), api_key);
    logger.Error("Validation failed", {{"msg", message}, {"code", envelope_code}});
    // An empty message would make an error without any text.
    if (message.empty()) {
      message = "API key validation failed with code " + std::to_string(envelope_code);
    }
    return core::Error::WithPayload(message, std::make_shared<ValidationRefused>(envelope_code));
  }

  // The pointer from FindFold refers into `envelope`, which stays alive until this function
  // returns.
  KESTRO_ASSIGN_OR_RETURN(
      binding::CallerIdentity identity,
      ParseValidationData(core::jsonfields::FindFold(*envelope, "data"), api_key, logger));
  // Decoding accepts absent fields, so this is the step that keeps an incomplete identity from
  // being returned as a valid one.
  if (auto complete = binding::CheckIdentityComplete(identity); !complete.ok()) {
    logger.Error("API key identity is incomplete", {{"error", complete.error()}});
    return complete.error();
  }
  return identity;
}

core::Result<WorkerLimit> ParseWorkerLimitAnswer(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc.ok()) return core::Wrap("failed to decode worker limit", doc.error());
  if (!doc->is_object()) return core::Error("failed to decode worker limit: not a JSON object");

  // Starting from the fallback makes each return without a "max" a limit of one worker that
  // applies.
  WorkerLimit limit = kWorkerLimitOnError;
  const json::value* data = core::jsonfields::FindFold(doc->get_object(), "data");
  if (data == nullptr || data->is_null()) return limit;
  if (!data->is_object()) {
    return core::Error("failed to decode worker limit: \"data\" is not an object");
  }
  auto max = OptionalInteger(data->get_object(), "max");
  if (!max.ok()) return core::Wrap("failed to decode worker limit", max.error());
  // Tests whether the optional holds a value, not whether that value is nonzero: {"max":0} sets a
  // limit of zero, while a null or absent "max" leaves one.
  if (*max) limit.max = **max;
  return limit;
}

core::Result<FinishAnswer> ParseFinishAnswer(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc.ok()) return core::Error::WithDetail(kErrFinishMalformed, doc.error().Message());
  if (!doc->is_object()) return core::Error::WithDetail(kErrFinishMalformed, "not a JSON object");
  // Members are looked up by exact name from here on, unlike in the validation envelope, which
  // ignores case.
  const json::object& obj = doc->get_object();

  FinishAnswer answer;
  // A copy, because `obj` must keep "data" for the checks below. Erasing it before the first of
  // them means that malformed answers also carry an object without the authorization code.
  answer.loggable = obj;
  answer.loggable.erase("data");
  auto malformed = [&](const core::Sentinel& s) {
    // Passing the sentinel as the cause lets callers match the error with core::Is while it also
    // carries the answer as payload.
    core::Error cause(s);
    return core::Error::WithPayload(
        std::string(s.text), std::make_shared<MalformedFinishAnswer>(answer.loggable), &cause);
  };

  // The order decides which error an answer with several faults gets: {"code":"x"} is reported for
  // its code, not for the missing "data".
  auto code = obj.find("code");
  if (code == obj.end()) return malformed(kErrFinishMissingCode);
  if (!code->value().is_number()) return malformed(kErrFinishCodeNotNumber);
  auto data = obj.find("data");
  if (data == obj.end()) return malformed(kErrFinishMissingData);
  if (!data->value().is_string()) return malformed(kErrFinishDataNotText);

  // Read as a double so that 200 and 200.0 classify alike.
  answer.code = code->value().to_number<double>();
  if (answer.code == 200) {
    answer.status = FinishStatus::kCompleted;
    answer.authorization_code = std::string(data->value().get_string());
  } else if (answer.code == 408) {
    // The text in "data" is required here too, but it is not kept: only a completed answer hands
    // it on.
    answer.status = FinishStatus::kPending;
  } else {
    answer.status = FinishStatus::kFailed;
  }
  return answer;
}

core::Task<core::Result<binding::CallerIdentity>> Coordinator::ValidateAPIKey(
    const core::Context& ctx, std::string_view api_key) const {
  httpclient::Request req;
  req.url = ValidateURL();
  req.headers.Set("Authorization", Bearer(api_key));
  req.headers.Set("Accept", "application/json");
  req.overrides.timeout = options_.validate_timeout;

  auto resp = co_await client_.Do(ctx, std::move(req));
  if (!resp.ok()) {
    logger_.Error("Error validating API key", {{"error", resp.error()}});
    // Returned without a wrapper, so the client's own error, such as an exceeded deadline, reaches
    // the caller as it is.
    co_return resp.error();
  }
  // Only the envelope decides; the HTTP status is deliberately not looked at.
  co_return ParseValidationAnswer(resp->body, api_key, logger_);
}

core::Task<core::Result<bool>> Coordinator::CheckPermission(const core::Context& ctx,
                                                            std::string_view raw_credential,
                                                            std::string_view operation) const {
  httpclient::Request req;
  // The operation is one of the engine's own names, inserted as it stands.
  req.url = CheckPermissionURL() + "?op=" + std::string(operation);
  req.headers.Set("Authorization", Bearer(raw_credential));
  req.overrides.timeout = options_.permission_timeout;

  // Only the status matters: the body is never read.
  auto resp = co_await client_.Stream(
      ctx, std::move(req), [](const httpclient::Response&) { return false; },
      [](std::string_view) -> core::Task<bool> { co_return false; });
  if (!resp.ok()) {
    // A request that could not be formed gets its own prefix, which separates it from a failed
    // exchange.
    if (core::Is(resp.error(), httpclient::kErrInvalidRequest)) {
      co_return core::Wrap("failed to create permissions check request", resp.error());
    }
    co_return core::Wrap("failed to perform permissions check", resp.error());
  }
  // Only exactly 200 grants; 204 would be an error. A denial is a successful result holding false,
  // so callers must check ok() before they read the value.
  if (resp->status == 200) co_return true;
  if (resp->status == 403) co_return false;
  co_return core::Error("permissions check failed with unexpected status: " +
                        StatusLine(resp->status));
}

core::Task<core::Result<WorkerLimit>> Coordinator::GetWorkerLimit(
    const core::Context& ctx, std::string_view raw_credential) const {
  // Returns before a request is built: max 0 with `applies` false means no limit, not a limit of
  // zero.
  if (!options_.cloud_hosted) co_return WorkerLimit{};

  httpclient::Request req;
  req.url = WorkerLimitURL();
  req.headers.Set("Authorization", Bearer(raw_credential));
  req.headers.Set("Accept", "application/json");
  req.overrides.timeout = options_.worker_limit_timeout;

  auto resp = co_await client_.Do(ctx, std::move(req));
  // A transport failure stays an error here; using kWorkerLimitOnError in its place is left to the
  // caller.
  if (!resp.ok()) co_return core::Wrap("failed to get worker limit", resp.error());
  // The status is not looked at: whatever the answer, its body decides (a refusal without a
  // "max" is the limit of one worker).
  co_return ParseWorkerLimitAnswer(resp->body);
}

core::Task<core::Result<FinishAnswer>> Coordinator::PollFinish(const core::Context& ctx,
                                                               std::string_view state) const {
  httpclient::Request req;
  req.url = FinishURL(state);
  req.headers.Set("Accept", "application/json");
  // Without a configured credential the header is left out altogether, not sent with an empty
  // token.
  if (!options_.finish_credential.empty()) {
    req.headers.Set("Authorization", Bearer(options_.finish_credential));
  }

  // A long poll: no time limit of its own, only the caller's context.
  auto resp = co_await client_.Do(ctx, std::move(req));
  if (!resp.ok()) co_return core::Wrap("failed to poll authorization finish", resp.error());

  co_return ParseFinishAnswer(resp->body);
}

}  // namespace kestro::cloud
