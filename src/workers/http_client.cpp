#include "workers/http_client.h"

#include <boost/json.hpp>
#include <utility>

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
  return core::Error("received non-200 response: " + std::to_string(status));
}

// Overwrites the fields of `into` that the worker's answer carries, leaving the others as the
// caller prepared them.
core::Status MergeResponse(const json::value& jv, tool::Response& into) {
  KESTRO_ASSIGN_OR_RETURN(tool::Response decoded, tool::DecodeResponse(jv));
  const json::object& o = jv.get_object();
  auto present = [&](std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v != nullptr && !v->is_null();
  };
  if (present("execution_id")) into.ExecutionID = std::move(decoded.ExecutionID);
  if (present("finished_at")) into.FinishedAt = decoded.FinishedAt;
  if (present("duration")) into.Duration = decoded.Duration;
  if (present("success")) into.Success = decoded.Success;
  if (o.contains("output")) into.Output = std::move(decoded.Output);
  return core::Ok();
}

}  // namespace

HTTPClient::HTTPClient(std::string uri, std::string secret, std::int64_t timeout_seconds,
                       const ClientOptions& options, core::Logger logger)
    : uri_(std::move(uri)),
      secret_(std::move(secret)),
      telemetry_(options.telemetry),
      now_(options.now),
      logger_(std::move(logger)),
      http_([&] {
        httpclient::Options o;
        if (timeout_seconds > 0) o.timeout = std::chrono::seconds(timeout_seconds);
        o.logger = logger_;
        return o;
      }()) {}

core::Result<std::string> HTTPClient::Token() const {
  const auto now = now_ ? now_() : std::chrono::system_clock::now();
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
      (now + kWorkerTokenLifetime).time_since_epoch());
  json::object claims;
  claims.emplace("ver", "1");
  claims.emplace("exp", static_cast<std::int64_t>(exp.count()));
  claims.emplace("aud", "worker");
  return secure::SignJwtHS256(claims, secret_);
}

core::Result<httpclient::Request> HTTPClient::NewRequest(std::string_view method,
                                                         std::string_view path) {
  if (uri_.empty()) {
    logger_.Error("Failed to create request", {{"error", core::Error(kErrMissingURI)}});
    return kErrMissingURI;
  }
  auto token = Token();
  if (!token.ok()) {
    logger_.Error("Failed to generate token", {{"error", token.error()}});
    return token.error();
  }
  httpclient::Request req;
  req.method = std::string(method);
  // The path is appended to the URI as written: a URI ending in "/" gives "//worker/...".
  req.url = uri_ + std::string(path);
  req.headers.Set("Authorization", "Bearer " + *token);
  return req;
}

core::Result<httpclient::Response> HTTPClient::Get(const core::Context& ctx,
                                                   std::string_view path) {
  KESTRO_ASSIGN_OR_RETURN(httpclient::Request req, NewRequest("GET", path));
  auto resp = http_.Do(ctx, req);
  if (!resp.ok()) {
    logger_.Error("Failed to send request", {{"error", resp.error()}});
    return resp.error();
  }
  if (resp->status != 200) {
    core::Error err = Non200(resp->status);
    logger_.Error("Non-200 response", {{"status", resp->status}, {"error", err}});
    return err;
  }
  return resp;
}

core::Result<std::vector<tool::Definition>> HTTPClient::GetToolDefinitions(
    const core::Context& ctx) {
  logger_.Debug("Getting tool definitions");
  KESTRO_ASSIGN_OR_RETURN(httpclient::Response resp, Get(ctx, kToolsPath));
  auto definitions = tool::ParseDefinitions(resp.body);
  if (!definitions.ok()) {
    logger_.Error("Failed to parse response", {{"error", definitions.error()}});
    return definitions.error();
  }
  return definitions;
}

core::Status HTTPClient::HealthCheck(const core::Context& ctx) {
  logger_.Debug("Performing health check");
  KESTRO_RETURN_IF_ERROR(Get(ctx, kHealthPath));
  return core::Ok();
}

core::Status HTTPClient::SendToolRequest(const core::Context& ctx, const tool::Request& request,
                                         tool::Response& response) {
  if (uri_.empty()) return kErrMissingURI;
  logger_.Info("Invoking tool", {{"tool", request.Tool.String()},
                                 {"URI", httpclient::RedactURL(uri_)},
                                 {"parameters", tool::SerializeJSON(request.Inputs)},
                                 {"executionID", request.ExecutionID}});

  KESTRO_ASSIGN_OR_RETURN(httpclient::Request req, NewRequest("POST", kInvokePath));
  req.headers.Set("Content-Type", "application/json");
  req.body = tool::ToJSONText(request);
  req.overrides.max_response_body = kMaxResponseBodySize;
  req.overrides.response_too_large = &kErrResponseTooLarge;

  auto resp = http_.Do(ctx, req);
  if (!resp.ok()) {
    // The size limit is the worker's fault, not the transport's: report it in its own words.
    if (core::Is(resp.error(), kErrResponseTooLarge)) return kErrResponseTooLarge;
    return resp.error();
  }
  if (resp->status != 200) return Non200(resp->status);

  KESTRO_ASSIGN_OR_RETURN(json::value body, tool::ParseJSON(resp->body));
  KESTRO_RETURN_IF_ERROR(MergeResponse(body, response));
  logger_.Info("Completed sending request to worker",
               {{"status", response.Success}, {"executionID", request.ExecutionID}});
  return core::Ok();
}

core::Result<std::unique_ptr<HTTPClient>> NewHTTPClient(const ClientConfig& config,
                                                        const ClientOptions& options,
                                                        std::string_view worker_id) {
  const auto* http = std::get_if<HTTPConfig>(&config);
  if (http == nullptr) {
    return core::Error::WithDetail(kErrInvalidHTTPConfig, ConfigRecordName(config));
  }
  std::string uri(http->URI.buffer());
  core::Logger base = options.telemetry
                          ? options.telemetry->ComponentLogger("workers.HTTPClient")
                          : core::DefaultLogger().With({{"component", "workers.HTTPClient"}});
  // User information in the URI is a credential: it stays out of the logs.
  core::Logger logger =
      base.With({{"workerID", worker_id}, {"workerURI", httpclient::RedactURL(uri)}});

  std::string secret = http->Secret;
  if (secret.empty()) {
    if (!options.development) {
      return core::Error("worker \"" + std::string(worker_id) + "\" has no secret defined");
    }
    logger.Info("Worker has no secret defined, using the development fallback secret");
    secret = options.development_secret;
  }
  return std::make_unique<HTTPClient>(std::move(uri), std::move(secret), http->Timeout, options,
                                      std::move(logger));
}

}  // namespace kestro::workers
