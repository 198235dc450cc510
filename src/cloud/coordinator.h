#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding/caller_identity.h"
#include "cloud/options.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "httpclient/client.h"

namespace kestro::cloud {

// The coordinator's answer to one finish poll was not the object it promises; the token manager
// tells these apart to log each case with its own message.
inline constexpr core::Sentinel kErrFinishMissingCode{"response doesn't contain 'code' field"};
inline constexpr core::Sentinel kErrFinishCodeNotNumber{"'code' field is not a number"};
inline constexpr core::Sentinel kErrFinishMissingData{"response doesn't contain 'data' field"};
inline constexpr core::Sentinel kErrFinishDataNotText{"'data' field is not a string"};
// A finish answer that is not a JSON object at all.
inline constexpr core::Sentinel kErrFinishMalformed{"malformed finish answer"};

// Carried by an API-key validation error when the coordinator itself refused the key (as opposed
// to a transport or decoding failure). The error's text is the coordinator's message.
struct ValidationRefused : core::ErrorPayload {
  explicit ValidationRefused(std::int64_t c) : code(c) {}
  // The envelope's "code"; 200 when the refusal came as a message in "data".
  std::int64_t code;
};

// Carried by the kErrFinish* errors: the coordinator's answer without its "data" member, safe to
// log.
struct MalformedFinishAnswer : core::ErrorPayload {
  explicit MalformedFinishAnswer(boost::json::object a) : answer(std::move(a)) {}
  boost::json::object answer;
};

// The coordinator's worker limit for a tenant. Without a limit `max` means nothing.
struct WorkerLimit {
  std::int64_t max = 0;
  bool applies = false;

  friend bool operator==(const WorkerLimit&, const WorkerLimit&) = default;
};

// The limit that holds when the coordinator cannot tell the real one: one worker.
inline constexpr WorkerLimit kWorkerLimitOnError{1, true};

// What one poll of the finish endpoint says about a user authorization.
enum class FinishStatus {
  kCompleted,  // code 200: the authorization code has arrived
  kPending,    // code 408: the coordinator's long poll ended without a result; poll again at once
  kFailed,     // any other code: the authorization will not complete
};

// One well-formed answer of the finish endpoint.
struct FinishAnswer {
  FinishStatus status = FinishStatus::kFailed;
  // The answer's "code" as sent (a JSON number).
  double code = 0;
  // The authorization code; set only when completed. Never log it.
  std::string authorization_code;
  // The whole answer without its "data" member, for logging.
  boost::json::object loggable;
};

// "code" as the token manager reports it ("500", or "500.5" for a fractional code).
std::string FormatFinishCode(double code);

// Reads the identity object of a validation answer or of an API-key cache entry: the keys
// "customer_id", "tenant_id", "project_id", "account_id" and "UserID", matched without regard to
// case; unknown keys are ignored, null leaves a field empty (absent for "UserID"), any other
// non-string value is an error. The JSON null reads as an empty identity.
core::Result<binding::CallerIdentity> DecodeCallerIdentity(const boost::json::value& value);

// The answers of the coordinator as the engine reads them. Each takes the raw body, so that the
// parsing of this outside input can be exercised on its own.

// An API-key validation envelope: {"code", "msg", "data"}, keys matched without regard to case.
// A refusal (code other than 200, or a text in "data") fails with the coordinator's message, with
// every occurrence of `api_key` masked, and carries ValidationRefused. Failures are logged on
// `logger`.
core::Result<binding::CallerIdentity> ParseValidationAnswer(std::string_view body,
                                                            std::string_view api_key,
                                                            const core::Logger& logger);
// {"data": {"max": integer}}; a missing "max" is a limit of one.
core::Result<WorkerLimit> ParseWorkerLimitAnswer(std::string_view body);
// {"code": number, "data": text}; see Coordinator::PollFinish.
core::Result<FinishAnswer> ParseFinishAnswer(std::string_view body);

// What the engine asks of a coordinator: API-key validation, permission checks, the worker
// limit and the finish endpoint of user authorizations. The hosted coordinator answers over HTTP
// (`Coordinator`); the engine's own local coordinator answers in process. Every call is bounded by
// the caller's context. Safe for concurrent use.
class CoordinatorService {
 public:
  virtual ~CoordinatorService() = default;

  // Whether `api_key` is valid and whose it is. A refusal's error carries ValidationRefused and
  // the coordinator's message as its text; an identity without an account, project, tenant or
  // customer (checked in that order) fails with "validation failed: <field> is empty".
  virtual core::Task<core::Result<binding::CallerIdentity>> ValidateAPIKey(
      const core::Context& ctx, std::string_view api_key) const = 0;
  // Whether the holder of `raw_credential` may perform `operation` ("read", "update", or
  // "admin" for an administrator of the whole installation).
  virtual core::Task<core::Result<bool>> CheckPermission(const core::Context& ctx,
                                                         std::string_view raw_credential,
                                                         std::string_view operation) const = 0;
  // The tenant's worker limit. On an error the limit that holds is kWorkerLimitOnError.
  virtual core::Task<core::Result<WorkerLimit>> GetWorkerLimit(
      const core::Context& ctx, std::string_view raw_credential) const = 0;
  // One poll of the finish endpoint for the authorization with `state`.
  virtual core::Task<core::Result<FinishAnswer>> PollFinish(const core::Context& ctx,
                                                            std::string_view state) const = 0;
};

// The client of the hosted coordinator: API-key validation, permission checks, the worker limit
// and the finish endpoint of user authorizations. Every call is bounded by the caller's context
// (and by the call's own time limit where one is named). Thread-safe.
class Coordinator final : public CoordinatorService {
 public:
  explicit Coordinator(CloudOptions options);

  const CloudOptions& options() const { return options_; }

  std::string ValidateURL() const;
  std::string CheckPermissionURL() const;
  std::string WorkerLimitURL() const;
  // The redirect URI sent to OAuth2 providers for every user authorization.
  std::string OAuthCallbackURL() const;
  // The finish endpoint for the authorization with `state` (the state query-escaped).
  std::string FinishURL(std::string_view state) const;

  // Asks the coordinator whether `api_key` is valid and whose it is. The envelope alone decides,
  // whatever the HTTP status. A refusal's error carries ValidationRefused and the coordinator's
  // message as its text; an identity without an account, project, tenant or customer (checked in
  // that order) fails with "validation failed: <field> is empty". Failures are logged here.
  core::Task<core::Result<binding::CallerIdentity>> ValidateAPIKey(
      const core::Context& ctx, std::string_view api_key) const override;

  // Whether the holder of `raw_credential` may perform `operation` ("read", "update" or "admin"):
  // true on status 200, false on 403; any other status is an error naming the status line. The
  // answer's body is not read.
  core::Task<core::Result<bool>> CheckPermission(const core::Context& ctx,
                                                 std::string_view raw_credential,
                                                 std::string_view operation) const override;

  // The tenant's worker limit. Without `cloud_hosted` no limit applies and nothing is sent. On
  // an error the limit that holds is kWorkerLimitOnError.
  core::Task<core::Result<WorkerLimit>> GetWorkerLimit(
      const core::Context& ctx, std::string_view raw_credential) const override;

  // One poll of the finish endpoint for the authorization with `state`; the request carries
  // "Authorization: Bearer <finish_credential>" when one is configured, else no credential, and
  // waits as long as the coordinator holds it (bounded by `ctx`). The answer is
  // read whatever the HTTP status. A transport failure or a malformed answer is an error (the
  // kErrFinish* sentinels for an object that lacks a numeric "code" or a text "data").
  core::Task<core::Result<FinishAnswer>> PollFinish(const core::Context& ctx,
                                                    std::string_view state) const override;

 private:
  CloudOptions options_;
  core::Logger logger_;
  httpclient::Client client_;
};

}  // namespace kestro::cloud
