#include "workers/jtp_client.h"

#include <boost/json.hpp>
#include <boost/url/url.hpp>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "core/ids.h"
#include "core/json_fields.h"
#include "core/strings.h"
#include "tool/json_text.h"
#include "workers/errors.h"
#include "workers/http_client.h"

namespace kestro::workers {

namespace json = boost::json;

namespace {

constexpr std::string_view kUserAgent = "kestro-engine-jtp/1.0";
constexpr auto kMaxServerDelay = std::chrono::seconds(60);

std::string_view StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

using core::jsonfields::StringMember;

// Whether the answer asks for another attempt.
bool ShouldRetry(const httpclient::Response& resp) {
  const std::string_view forced = resp.headers.Get("x-should-retry");
  if (forced == "true") return true;
  if (forced == "false") return false;
  return resp.status == 408 || resp.status == 409 || resp.status == 429 || resp.status >= 500;
}

// The delay the server asks for, when it is one from 0 up to a minute.
std::optional<core::Duration> ServerDelay(const httpclient::Response& resp) {
  std::optional<double> seconds;
  if (auto ms = resp.headers.Find("Retry-After-Ms")) {
    char* end = nullptr;
    const std::string text(core::Trim(*ms));
    const double v = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size()) seconds = v / 1000.0;
  }
  if (!seconds) {
    if (auto ra = resp.headers.Find("Retry-After")) {
      const std::string text(core::Trim(*ra));
      char* end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      if (!text.empty() && end == text.c_str() + text.size()) {
        seconds = v;
      } else {
        std::tm tm{};
        const char* rest = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        if (rest != nullptr && *rest == '\0') {
          seconds = std::difftime(::timegm(&tm), std::time(nullptr));
        }
      }
    }
  }
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0 ||
      *seconds >= static_cast<double>(kMaxServerDelay.count())) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(*seconds));
}

// Exponential back-off with up to a quarter taken off at random.
core::Duration BackOff(const JTPRetryPolicy& policy, std::int64_t retries_made) {
  core::Duration d = policy.base_delay;
  for (std::int64_t i = 0; i < retries_made && d < policy.max_delay; ++i) d *= 2;
  d = std::min(d, policy.max_delay);
  std::uint32_t r = 0;
  core::RandomBytes(&r, sizeof r);
  const double jitter = 0.25 * (static_cast<double>(r) / 4294967296.0);
  return std::chrono::duration_cast<core::Duration>(d * (1.0 - jitter));
}

}  // namespace

JTPToolID ParseJTPToolID(std::string_view id) {
  JTPToolID out;
  std::string_view name = id;
  out.version = "0";
  if (const std::size_t at = id.find('@'); at != std::string_view::npos) {
    name = id.substr(0, at);
    out.version = std::string(id.substr(at + 1));
  }
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return out;
  out.toolkit = std::string(name.substr(0, dot));
  out.tool = std::string(name.substr(dot + 1));
  return out;
}

tool::Definition ConvertJTPToolToDefinition(const json::object& item) {
  tool::Definition d;
  JTPToolID id = ParseJTPToolID(StringMember(item, "id"));
  d.tool_name = std::move(id.tool);
  d.toolkit.name = std::move(id.toolkit);
  d.toolkit.version = std::move(id.version);
  d.description = StringMember(item, "description");

  const json::value* input = item.if_contains("input_schema");
  const json::object* schema = input != nullptr ? input->if_object() : nullptr;
  const json::value* props = schema != nullptr ? schema->if_contains("properties") : nullptr;
  if (props != nullptr && props->is_object()) {
    const json::value* required = schema->if_contains("required");
    for (const auto& [name, prop] : props->get_object()) {
      const json::object* p = prop.if_object();
      if (p == nullptr) continue;
      tool::Parameter param;
      param.name = std::string(name);
      if (required != nullptr && required->is_array()) {
        for (const json::value& r : required->get_array()) {
          if (r.is_string() && r.get_string() == name) param.required = true;
        }
      }
      param.description = StringMember(*p, "description");
      param.value_schema.val_type = StringMember(*p, "type");
      param.inferrable = true;
      d.input.parameters.push_back(std::move(param));
    }
  }

  if (const json::value* out = item.if_contains("output_schema"); out && !out->is_null()) {
    tool::ToolOutput o;
    std::string type = out->is_object() ? StringMember(out->get_object(), "type") : "";
    o.value_schema = tool::ValueSchema{type.empty() ? "object" : std::move(type), "", {}};
    d.output = std::move(o);
  }

  const json::value* reqs = item.if_contains("requirements");
  if (reqs != nullptr && reqs->is_object()) {
    const json::object& r = reqs->get_object();
    const json::value* auth = r.if_contains("authorization");
    const json::value* secrets = r.if_contains("secrets");
    const bool has_auth = auth && auth->is_array() && !auth->get_array().empty();
    const bool has_secrets = secrets && secrets->is_array() && !secrets->get_array().empty();
    if (has_auth || has_secrets) {
      tool::Requirements out;
      if (has_auth) {
        if (const json::object* a = auth->get_array().front().if_object()) {
          tool::AuthorizationRequirement req;
          req.provider_id = StringMember(*a, "id");
          // JTP authorizations are OAuth2 grants (their only detail is "oauth2").
          req.provider_type = "oauth2";
          const json::value* oauth2 = a->if_contains("oauth2");
          const json::value* scopes =
              oauth2 && oauth2->is_object() ? oauth2->get_object().if_contains("scopes") : nullptr;
          if (scopes && scopes->is_array() && !scopes->get_array().empty()) {
            tool::OAuth2Requirement o;
            for (const json::value& s : scopes->get_array()) {
              if (s.is_string()) o.scopes.emplace_back(s.get_string());
            }
            req.oauth2 = std::move(o);
          }
          out.authorization = std::move(req);
        }
      }
      if (has_secrets) {
        for (const json::value& s : secrets->get_array()) {
          if (const json::object* so = s.if_object()) {
            out.secrets.push_back(tool::SecretRequirement{StringMember(*so, "id")});
          }
        }
      }
      d.requirements = std::move(out);
    }
  }
  return d;
}

json::object BuildJTPCallRequest(const tool::Request& request) {
  json::object call;
  call.emplace("tool_id", request.tool.String());
  call.emplace("call_id", request.execution_id);
  call.emplace("input", request.inputs);
  const tool::RequestContext& c = request.context;
  if (!c.user_id.empty() || !c.secrets.empty() || c.authorization) {
    json::object context;
    if (!c.user_id.empty()) context.emplace("user_id", c.user_id);
    if (!c.secrets.empty()) {
      json::array secrets;
      for (const tool::KeyValue& s : c.secrets) {
        secrets.push_back(json::object{{"id", s.key}, {"value", s.value}});
      }
      context.emplace("secrets", std::move(secrets));
    }
    if (c.authorization) {
      context.emplace("authorization",
                      json::array{json::object{{"token", c.authorization->token}}});
    }
    call.emplace("context", std::move(context));
  }
  return json::object{{"request", std::move(call)}};
}

tool::Response ConvertJTPCallResult(const tool::Request& request, const json::object& answer) {
  const json::value* r = answer.if_contains("result");
  const json::object& result = r != nullptr && r->is_object() ? r->get_object() : answer;
  tool::Response response;
  response.execution_id = request.execution_id;
  response.finished_at = tool::ISO8601Time{std::chrono::system_clock::now()};
  if (const json::value* d = result.if_contains("duration"); d && d->is_number()) {
    response.duration = d->to_number<double>();
  }
  if (const json::value* s = result.if_contains("success"); s && s->is_bool()) {
    response.success = s->get_bool();
  }
  if (const json::value* v = result.if_contains("value"); v && !v->is_null()) {
    tool::ResponseOutput out;
    out.value = v->is_object() ? *v : json::value(json::object{{"result", *v}});
    response.output = std::move(out);
  }
  // The engine's own server sends the error only at the top level.
  const json::value* e = result.if_contains("error");
  if (e == nullptr || !e->is_object()) e = answer.if_contains("error");
  if (e != nullptr && e->is_object()) {
    tool::ResponseOutput out;
    tool::ToolError err;
    err.message = StringMember(e->get_object(), "message");
    out.error = std::move(err);
    response.output = std::move(out);
  }
  return response;
}

JTPClient::JTPClient(std::string worker_id, boost::urls::url base_uri, std::string token,
                     std::int64_t timeout_seconds, JTPRetryPolicy retry, core::Logger logger,
                     std::shared_ptr<const httpclient::EgressPolicy> egress)
    : worker_id_(std::move(worker_id)),
      base_uri_(std::move(base_uri)),
      token_(std::move(token)),
      timeout_(std::chrono::seconds(timeout_seconds > 0 ? timeout_seconds : 0)),
      retry_(retry),
      logger_(std::move(logger)),
      http_([&] {
        httpclient::Options o;
        o.logger = logger_;
        o.user_agent = std::string(kUserAgent);
        o.egress = std::move(egress);
        return o;
      }()) {}

core::Task<core::Result<httpclient::Response>> JTPClient::Send(const core::Context& ctx,
                                                               std::string method, std::string path,
                                                               std::string body, bool accept_json) {
  // Relative to the base path; a query of the worker URI stays.
  boost::urls::url target = base_uri_;
  target.set_encoded_path(std::string(target.encoded_path()) + path);
  const std::string url(target.buffer());
  for (std::int64_t attempt = 0;; ++attempt) {
    httpclient::Request req;
    req.method = method;
    req.url = url;
    req.headers.Set("Accept", accept_json ? "application/json" : "");
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    if (!token_.empty()) req.headers.Set("Authorization", "Bearer " + token_);
    req.body = body;
    if (timeout_.count() > 0) req.overrides.timeout = timeout_;
    req.overrides.max_response_body = kMaxResponseBodySize;
    req.overrides.response_too_large = &kErrResponseTooLarge;
    auto resp = co_await http_.Do(ctx, std::move(req));

    bool retry = false;
    std::optional<core::Duration> delay;
    if (!resp.ok()) {
      if (ctx.Done()) co_return ctx.Err().error();
      retry = !core::Is(resp.error(), kErrResponseTooLarge);
    } else {
      retry = ShouldRetry(*resp);
      delay = ServerDelay(*resp);
    }
    if (!retry || attempt >= retry_.max_retries) {
      if (!resp.ok()) {
        logger_.Error("Failed to send request", {{"error", resp.error()}});
        if (core::Is(resp.error(), kErrResponseTooLarge)) co_return kErrResponseTooLarge;
        co_return WorkerCallError(worker_id_, resp.error());
      }
      if (resp->status >= 400) {
        std::string text =
            method + " \"" + httpclient::RedactURL(url) + "\": " + std::to_string(resp->status);
        if (const auto st = StatusText(resp->status); !st.empty()) text += " " + std::string(st);
        text += " " + resp->body;
        co_return core::Error(std::move(text));
      }
      co_return resp;
    }
    const core::Duration wait = delay ? *delay : BackOff(retry_, attempt);
    logger_.Debug(
        "Retrying JTP request",
        {{"attempt", attempt + 1},
         {"delayMs", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()}});
    if (auto slept = co_await core::SleepFor(ctx, wait); !slept.ok()) co_return slept.error();
  }
}

core::Task<core::Result<std::vector<tool::Definition>>> JTPClient::GetToolDefinitions(
    const core::Context& ctx) {
  logger_.Debug("Getting JTP tool definitions");
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
  };
  auto resp = co_await Send(ctx, "GET", "tools", "", true);
  core::Result<std::vector<tool::Definition>> out = std::vector<tool::Definition>{};
  if (resp.ok()) {
    auto parsed = tool::ParseJSON(resp->body);
    if (!parsed.ok()) {
      out = core::Wrap("decoding JTP tool listing", parsed.error());
    } else if (const json::object* o = parsed->if_object(); o == nullptr) {
      out = core::Error("decoding JTP tool listing: not an object");
    } else if (const json::value* items = o->if_contains("items"); items && items->is_array()) {
      for (const json::value& item : items->get_array()) {
        if (const json::object* io = item.if_object()) {
          out->push_back(ConvertJTPToolToDefinition(*io));
        }
      }
    }
  } else {
    out = std::move(resp).error();
  }
  if (!out.ok()) {
    logger_.Error("Failed to get JTP tool definitions",
                  {{"error", out.error()}, {"elapsed", elapsed()}});
    co_return out;
  }
  logger_.Info("Retrieved JTP tool definitions successfully",
               {{"count", static_cast<std::int64_t>(out->size())}, {"elapsed", elapsed()}});
  co_return out;
}

core::Task<core::Status> JTPClient::HealthCheck(const core::Context& ctx) {
  logger_.Debug("Performing health check");
  const auto started = std::chrono::steady_clock::now();
  auto resp = co_await Send(ctx, "GET", "health", "", false);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  if (!resp.ok()) {
    logger_.Error("Health check failed", {{"error", resp.error()}, {"elapsed", elapsed}});
    co_return std::move(resp).error();
  }
  logger_.Debug("Health check successful", {{"elapsed", elapsed}});
  co_return core::Ok();
}

core::Task<core::Result<tool::Response>> JTPClient::SendToolRequest(const core::Context& ctx,
                                                                    const tool::Request& request) {
  const auto started = std::chrono::steady_clock::now();
  const std::string body = json::serialize(BuildJTPCallRequest(request));
  auto resp = co_await Send(ctx, "POST", "tools/call", body, true);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  core::Result<json::value> parsed =
      resp.ok() ? tool::ParseJSON(resp->body) : core::Result<json::value>(resp.error());
  if (parsed.ok() && !parsed->is_object()) {
    parsed = core::Error("decoding JTP call answer: not an object");
  }
  if (!parsed.ok()) {
    logger_.Error("Failed to call JTP tool", {{"executionID", request.execution_id},
                                              {"tool", request.tool.String()},
                                              {"error", parsed.error()},
                                              {"elapsed", elapsed}});
    co_return std::move(parsed).error();
  }
  tool::Response response = ConvertJTPCallResult(request, parsed->get_object());
  logger_.Info("JTP tool call successful",
               {{"executionID", request.execution_id}, {"success", response.success}});
  co_return response;
}

core::Result<std::unique_ptr<JTPClient>> NewJTPClient(const ClientConfig& config,
                                                      const ClientOptions& options,
                                                      std::string_view worker_id) {
  const auto* jtp = std::get_if<JTPConfig>(&config);
  if (jtp == nullptr) {
    return core::Error::WithDetail(kErrInvalidJTPConfig, ConfigRecordName(config));
  }
  if (jtp->uri.empty()) return core::Error(kErrMissingURI);
  if (jtp->retry < 0) return core::Error("option: cannot have fewer than 0 retries");
  boost::urls::url base = jtp->uri;
  if (base.encoded_path().empty()) {
    base.set_path_absolute(true);
  } else if (!base.encoded_path().ends_with('/')) {
    base.set_encoded_path(std::string(base.encoded_path()) + "/");
  }
  const std::string uri(base.buffer());

  std::string token;
  if (const char* env = std::getenv(std::string(kJTPAPIKeyEnv).c_str())) token = env;
  if (!jtp->secret.empty()) token = jtp->secret;

  core::Logger base_logger = options.telemetry
                                 ? options.telemetry->ComponentLogger("workers.JTPClient")
                                 : core::DefaultLogger().With({{"component", "workers.JTPClient"}});
  core::Logger logger =
      base_logger.With({{"workerID", worker_id}, {"workerURI", httpclient::RedactURL(uri)}});
  JTPRetryPolicy retry;
  retry.max_retries = jtp->retry;
  return std::make_unique<JTPClient>(std::string(worker_id), std::move(base), std::move(token),
                                     jtp->timeout, retry, std::move(logger), options.egress);
}

}  // namespace kestro::workers
