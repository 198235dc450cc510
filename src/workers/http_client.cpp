/*
 * Talks to a plain HTTP worker: lists its tools, checks its health and invokes a tool. NewRequest
 * checks the URI and signs a token, and Send performs the exchange and turns transport errors into
 * ones that name only the worker. The two GET calls share Get, which also insists on status 200;
 * SendToolRequest uses NewRequest and Send directly because it adds a body, a size limit and its
 * own time limit. NewHTTPClient settles the secret and the logger before constructing the client.
 */
#include "workers/http_client.h"

#include <boost/json.hpp>
#include <utility>

#include "core/co_result.h"
#include "secure/jwt.h"
#include "tool/json_text.h"
#include "workers/errors.h"

namespace kestro::workers {

namespace json = boost::json;

namespace {

constexpr std::string_view kHealthPath = "/worker/health";
constexpr std::string_view kToolsPath = "/worker/tools";
constexpr std::string_view kInvokePath = "/worker/tools/invoke";

core::Error Non200(int status) {
  return core::Error::WithDetail(kErrNon200Response, std::to_string(status));
}

}  // namespace

// A configured time-out replaces both defaults, while zero or a negative value selects them: 45
// gives 45 seconds for calls and lists alike, 0 gives 30 for calls and 10 for lists.
HTTPClient::HTTPClient(std::string worker_id, std::string uri, std::string secret,
                       std::int64_t timeout_seconds, const ClientOptions& options,
                       core::Logger logger)
    : worker_id_(std::move(worker_id)),
      uri_(std::move(uri)),
      secret_(std::move(secret)),
      call_timeout_(timeout_seconds > 0 ? core::Duration(std::chrono::seconds(timeout_seconds))
                                        : core::Duration(kDefaultToolCallTimeout)),
      list_timeout_(timeout_seconds > 0 ? core::Duration(std::chrono::seconds(timeout_seconds))
                                        : core::Duration(kDefaultListTimeout)),
      telemetry_(options.telemetry),
      now_(options.now),
      logger_(std::move(logger)),
      http_([&] {
        // Reads the member logger_, as the parameter has already been moved from. This relies on
        // logger_ being declared before http_ in the class, because members are initialized in
        // declaration order.
        httpclient::Options o;
        o.logger = logger_;
        o.egress = options.egress;
        return o;
      }()) {}

core::Result<std::string> HTTPClient::Token() const {
  const auto now = now_ ? now_() : std::chrono::system_clock::now();
  // The expiry is cut to whole seconds: a clock at 1000.7 seconds plus the lifetime of 300 gives
  // 1300. A clock supplied in the options replaces the system clock, which lets a caller fix the
  // claim.
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
      (now + kWorkerTokenLifetime).time_since_epoch());
  json::object claims;
  claims.emplace("ver", "1");
  claims.emplace("exp", static_cast<std::int64_t>(exp.count()));
  claims.emplace("aud", "worker");
  return secure::SignJwtHS256(claims, secret_);
}

core::Result<httpclient::Request> HTTPClient::NewRequest(std::string_view method,
                                                         std::string_view path,
                                                         core::Duration timeout) {
  // Both failures go back whole; whoever builds the worker or answers the call logs them.
  if (uri_.empty()) return kErrMissingURI;
  // The token is signed anew for each request, so a long-lived client does not go on sending one
  // that has expired.
  auto token = Token();
  if (!token.ok()) return token.error();
  httpclient::Request req;
  req.method = std::string(method);
  // The path is appended to the URI as written: a URI ending in "/" gives "//worker/...".
  req.url = uri_ + std::string(path);
  req.headers.Set("Authorization", "Bearer " + *token);
  req.overrides.timeout = timeout;
  return req;
}

// The request is taken by value so that it lives in the coroutine's frame while the exchange is
// pending. The context and the client itself are only referenced, so both must outlive the awaited
// task.
core::Task<core::Result<httpclient::Response>> HTTPClient::Send(const core::Context& ctx,
                                                                httpclient::Request req) {
  auto resp = co_await http_.Do(ctx, std::move(req));
  if (resp.ok()) co_return resp;
  logger_.Error("Failed to send request", {{"error", resp.error()}});
  // The size limit is the worker's fault, not the transport's: reported in its own words.
  if (core::Is(resp.error(), kErrResponseTooLarge)) co_return kErrResponseTooLarge;
  co_return WorkerCallError(worker_id_, resp.error());
}

core::Task<core::Result<httpclient::Response>> HTTPClient::Get(const core::Context& ctx,
                                                               std::string_view path) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto req, NewRequest("GET", path, list_timeout_));
  auto resp = co_await Send(ctx, std::move(req));
  if (!resp.ok()) co_return resp;
  // Send treats an answer with any status as a success, so the status has to be checked
  // separately.
  if (resp->status != 200) {
    core::Error err = Non200(resp->status);
    logger_.Error("Non-200 response", {{"status", resp->status}, {"error", err}});
    co_return err;
  }
  co_return resp;
}

core::Task<core::Result<std::vector<tool::Definition>>> HTTPClient::GetToolDefinitions(
    const core::Context& ctx) {
  logger_.Debug("Getting tool definitions");
  KESTRO_CO_ASSIGN_OR_RETURN(auto resp, co_await Get(ctx, kToolsPath));
  // An unreadable list is returned as the parser's own error and not as an unreachable worker,
  // because the exchange itself succeeded.
  auto definitions = tool::ParseDefinitions(resp.body);
  if (!definitions.ok()) {
    logger_.Error("Failed to parse response", {{"error", definitions.error()}});
    co_return std::move(definitions).error();
  }
  co_return definitions;
}

core::Task<core::Status> HTTPClient::HealthCheck(const core::Context& ctx) {
  logger_.Debug("Performing health check");
  // Only the status counts: the body of a 200 answer is dropped without being parsed.
  KESTRO_CO_RETURN_IF_ERROR(co_await Get(ctx, kHealthPath));
  co_return core::Ok();
}

core::Task<core::Result<tool::Response>> HTTPClient::SendToolRequest(const core::Context& ctx,
                                                                     const tool::Request& request) {
  // NewRequest makes the same check, but doing it first keeps an invocation that cannot be sent
  // from being logged as started.
  if (uri_.empty()) co_return kErrMissingURI;
  // Inputs are the user's data (messages, addresses, documents): only their names are logged
  // at INFO, the values only when debugging.
  boost::json::array names;
  for (const auto& input : request.inputs) names.emplace_back(input.key());
  logger_.Info("Invoking tool", {{"tool", request.tool.String()},
                                 {"URI", httpclient::RedactURL(uri_)},
                                 {"parameters", tool::SerializeJSON(names)},
                                 {"executionID", request.execution_id}});
  // The level is tested first so that the inputs are not serialized when the debug line would be
  // dropped.
  if (logger_.Enabled(core::Level::kDebug)) {
    logger_.Debug("Tool inputs", {{"parameters", tool::SerializeJSON(request.inputs)},
                                  {"executionID", request.execution_id}});
  }

  KESTRO_CO_ASSIGN_OR_RETURN(auto req, NewRequest("POST", kInvokePath, call_timeout_));
  req.headers.Set("Content-Type", "application/json");
  req.body = tool::ToJSONText(request);
  // The limit is 10 << 20, or 10485760 bytes, and is set on this request only, not on the GET
  // calls. The sentinel is passed by address, which stays valid while the coroutine is suspended
  // because the constant has static storage; Send recognizes it in the error that comes back.
  req.overrides.max_response_body = kMaxResponseBodySize;
  req.overrides.response_too_large = &kErrResponseTooLarge;

  KESTRO_CO_ASSIGN_OR_RETURN(auto resp, co_await Send(ctx, std::move(req)));
  if (resp.status != 200) co_return Non200(resp.status);

  KESTRO_CO_ASSIGN_OR_RETURN(auto body, tool::ParseJSON(resp.body));
  auto response = tool::DecodeResponse(body);
  // A response that decodes is returned even if its success field is false: a tool's failure is
  // part of the answer, while errors are kept for sending, status and decoding.
  if (!response.ok()) co_return response;
  logger_.Info("Completed sending request to worker",
               {{"status", response->success}, {"executionID", request.execution_id}});
  co_return response;
}

core::Result<std::unique_ptr<HTTPClient>> NewHTTPClient(const ClientConfig& config,
                                                        const ClientOptions& options,
                                                        std::string_view worker_id) {
  const auto* http = std::get_if<HTTPConfig>(&config);
  // The variant may hold another worker type; the error then names the type it found, as in
  // "invalid config type for HTTP client: workers.MockConfig".
  if (http == nullptr) {
    return core::Error::WithDetail(kErrInvalidHTTPConfig, ConfigRecordName(config));
  }
  std::string uri(http->uri.buffer());
  core::Logger base = options.telemetry
                          ? options.telemetry->ComponentLogger("workers.HTTPClient")
                          : core::DefaultLogger().With({{"component", "workers.HTTPClient"}});
  // User information in the URI is a credential: it stays out of the logs.
  core::Logger logger =
      base.With({{"workerID", worker_id}, {"workerURI", httpclient::RedactURL(uri)}});

  // Works on a copy, so the development fallback never changes the caller's configuration. An
  // empty secret outside development mode stops construction, and so no request is signed with an
  // empty key.
  std::string secret = http->secret;
  if (secret.empty()) {
    if (!options.development) {
      return core::Error("worker \"" + std::string(worker_id) + "\" has no secret defined");
    }
    logger.Info("Worker has no secret defined, using the development fallback secret");
    secret = options.development_secret;
  }
  return std::make_unique<HTTPClient>(std::string(worker_id), std::move(uri), std::move(secret),
                                      http->timeout, options, std::move(logger));
}

}  // namespace kestro::workers
