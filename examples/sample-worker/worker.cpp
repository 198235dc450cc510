/*
 * Serves the worker protocol over HTTP: a health check, the tool listing and tool calls. Install
 * registers the routes and, when a verifier exists, puts Authorize in front of them. Invoke lets
 * Answer parse the request, run the tool and write the whole response, then waits out any delay
 * the tool asked for. Malformed requests get status 400, while a tool that fails or is unknown
 * still gets 200 with the error in the body.
 */
#include "worker.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_from.hpp>
#include <utility>

#include "core/task.h"
#include "tool/json_text.h"

namespace kestro::sample_worker {

namespace {

namespace json = boost::json;

constexpr std::string_view kJsonContentType = "application/json";

// Answers 400; no delay.
std::chrono::milliseconds BadRequest(http::Response& res, std::string_view message) {
  res.SetError(400, "invalid_request", message);
  return std::chrono::milliseconds(0);
}

// A text member of `o`, or nullopt when absent or not a text.
std::optional<std::string_view> TextMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

// Reads the parts of the request's "context" that the tools use. Malformed parts are treated as
// absent: a tool that needs them then reports what is missing.
CallContext ReadContext(const json::object& request) {
  CallContext ctx;
  const json::value* cv = request.if_contains("context");
  if (cv == nullptr || !cv->is_object()) return ctx;
  const json::object& c = cv->get_object();
  if (auto user = TextMember(c, "user_id")) ctx.user_id = *user;
  if (const json::value* auth = c.if_contains("authorization"); auth && auth->is_object()) {
    if (auto token = TextMember(auth->get_object(), "token")) ctx.token = *token;
  }
  if (const json::value* secrets = c.if_contains("secrets"); secrets && secrets->is_array()) {
    ctx.secrets = &secrets->get_array();
  }
  return ctx;
}

}  // namespace

core::Result<std::unique_ptr<Worker>> Worker::New(WorkerOptions options) {
  // An empty secret is accepted only together with insecure_no_auth. With that flag set, the
  // constructor creates no verifier even if a secret was given.
  if (options.secret.empty() && !options.insecure_no_auth) return kErrNoSecret;
  return std::unique_ptr<Worker>(new Worker(std::move(options)));
}

Worker::Worker(WorkerOptions options)
    : options_(std::move(options)),
      logger_(options_.logger.With({{"component", "sample_worker.Worker"}})),
      toolkits_(options_.generated_tools) {
  if (!options_.insecure_no_auth) {
    verifier_.emplace(options_.secret,
                      TokenVerifierOptions{options_.token_cache_capacity, options_.now});
  }
  // The secret stays in the verifier only.
  options_.secret.clear();
  json::array list;
  list.reserve(toolkits_.Definitions().size());
  for (const auto& d : toolkits_.Definitions()) list.push_back(json::value_from(d));
  // The definitions do not change after construction, so the listing is serialized once here and
  // ListTools only copies the text.
  tools_json_ = tool::SerializeJSON(list);
}

// The handlers capture `this`, so the worker must outlive the router and any request still
// running.
void Worker::Install(http::Router& router) const {
  // The engine joins a configured URI and the path as they are, so a URI ending in "/" asks
  // for "//worker/...": serve both forms.
  for (std::string_view prefix : {"/worker", "//worker"}) {
    http::RouteGroup group = router.Group(prefix);
    if (verifier_) {
      group.Use(
          [this](http::Request& req, http::Response& res, http::Next next) -> core::Task<void> {
            // When Authorize refuses, next() is not called: the handler does not run and the 401
            // stays as the response. The check is set on the group, so it covers /health as well.
            if (Authorize(req, res)) co_await next();
          });
    }
    group.Get("/health", [this](http::Request& req, http::Response& res) -> core::Task<void> {
      Health(req, res);
      co_return;
    });
    group.Get("/tools", [this](http::Request& req, http::Response& res) -> core::Task<void> {
      ListTools(req, res);
      co_return;
    });
    group.Post("/tools/invoke",
               [this](http::Request& req, http::Response& res) { return Invoke(req, res); });
  }
}

// Needs verifier_ to be set; Install calls it only in that case.
bool Worker::Authorize(const http::Request& req, http::Response& res) const {
  core::Status st = verifier_->CheckHeader(req.Header("Authorization"));
  if (st.ok()) return true;
  // The refusal texts never repeat the token.
  logger_.Warn("Refused request",
               {{"path", req.path}, {"remote", req.remote_address}, {"error", st.error()}});
  res.headers.Set("WWW-Authenticate", "Bearer");
  res.SetError(401, "unauthorized", "invalid worker token: " + st.error().Message());
  return false;
}

void Worker::Health(http::Request&, http::Response& res) const {
  res.status = 200;
  res.headers.Set("Content-Type", kJsonContentType);
  res.body = R"({"status":"ok"})";
}

void Worker::ListTools(http::Request&, http::Response& res) const {
  res.status = 200;
  res.headers.Set("Content-Type", kJsonContentType);
  res.body = tools_json_;
}

core::Task<void> Worker::Invoke(http::Request& req, http::Response& res) const {
  // Answer is an ordinary function, so its stack buffer and parsed document are gone before the
  // wait begins; only the finished response and the delay remain. The outcome of the wait is
  // ignored.
  std::chrono::milliseconds delay = Answer(req, res);
  // A slow tool: the answer is ready and waits on a timer, holding no thread.
  if (delay.count() > 0) (void)co_await core::SleepFor(req.ctx, delay);
}

std::chrono::milliseconds Worker::Answer(http::Request& req, http::Response& res) const {
  auto started = std::chrono::steady_clock::now();

  // Requests are small and short-lived: parse them into a stack buffer.
  unsigned char buffer[8192];
  // Requests that outgrow the buffer continue on the heap. `parsed` is declared after the arena
  // and so is destroyed before it; the views taken from it below are valid only inside this
  // function.
  json::monotonic_resource arena(buffer, sizeof(buffer));
  auto parsed = tool::ParseJSON(req.body, &arena);
  if (!parsed.ok()) return BadRequest(res, "request body is not valid JSON");
  const json::object* body = parsed->if_object();
  if (body == nullptr) return BadRequest(res, "request body must be a JSON object");

  auto execution_id = TextMember(*body, "execution_id");
  if (!execution_id) return BadRequest(res, "\"execution_id\" is required");
  const json::value* tv = body->if_contains("tool");
  const json::object* tool_name = tv ? tv->if_object() : nullptr;
  std::optional<std::string_view> toolkit, name;
  if (tool_name != nullptr) {
    toolkit = TextMember(*tool_name, "toolkit");
    name = TextMember(*tool_name, "name");
  }
  // A missing "tool", one that is not an object and one lacking either text all end in this same
  // refusal.
  if (!toolkit || !name) {
    return BadRequest(res, "\"tool\" with \"toolkit\" and \"name\" is required");
  }
  static const json::object kNoInputs;
  // Missing or null "inputs" mean an empty object, so tools can rely on a valid reference and
  // report their own missing inputs.
  const json::object* inputs = &kNoInputs;
  if (const json::value* iv = body->if_contains("inputs"); iv && !iv->is_null()) {
    inputs = iv->if_object();
    if (inputs == nullptr) return BadRequest(res, "\"inputs\" must be a JSON object");
  }

  ToolResult result;
  if (const ToolFunction* fn = toolkits_.Find(*toolkit, *name)) {
    result = (*fn)(*inputs, ReadContext(*body));
  } else {
    result = ToolResult::Error("tool " + std::string(*toolkit) + "." + std::string(*name) +
                               " is not offered by this worker");
  }

  tool::Response answer;
  answer.execution_id = std::string(*execution_id);
  // Must be read before the error is moved out below.
  answer.success = !result.error.has_value();
  answer.output.emplace();
  if (result.error) {
    answer.output->error = std::move(result.error);
  } else if (!result.value.is_null()) {
    answer.output->value = std::move(result.value);
  }
  answer.finished_at.time = std::chrono::system_clock::now();
  // Covers parsing and the tool's run, but not the delay, which Invoke adds later.
  answer.duration =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

  res.status = 200;
  res.headers.Set("Content-Type", kJsonContentType);
  // The next call appends, so earlier content has to go first.
  res.body.clear();
  tool::AppendResponseJSON(res.body, answer);
  return result.delay;
}

}  // namespace kestro::sample_worker
