#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>
#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "api/span.h"
#include "binding/binding.h"
#include "binding/caller_identity.h"
#include "core/context.h"
#include "core/result.h"
#include "core/task.h"
#include "http/request.h"
#include "identity/permission.h"

namespace kestro::api {

// Request-context keys the middleware fill.
inline constexpr std::string_view kCallerIdentityKey = "kestro.caller_identity";
inline constexpr std::string_view kRawCredentialKey = "kestro.raw_credential";
// A tenant chosen by a middleware for this request (a std::string); overrides the caller's.
inline constexpr std::string_view kTenantIDKey = "kestro.tenant_id";

// What every factory-built handler receives.
struct RequestData {
  std::optional<binding::CallerIdentity> caller_identity;
  http::Request* request = nullptr;
  std::string raw_credential;
  std::shared_ptr<api::Span> span;
  std::string tenant_id;
  const identity::PermissionManager* permissions = nullptr;

  // The caller of a protected route; the frame answers a request without one before any handler
  // of that group runs.
  const binding::CallerIdentity& Caller() const { return *caller_identity; }
  // The tenant, or 400 "malformed_request" "tenant ID is required".
  core::Result<std::string> RequireTenantID() const;
  // The path parameter; empty or blank counts as missing (400 "malformed_request").
  core::Result<std::string> RequirePathParam(std::string_view name) const;
  core::Result<std::string> RequireQueryParam(std::string_view name) const;
  // The comma-separated values, each trimmed; an absent parameter gives an empty list.
  std::vector<std::string> QueryParamCSV(std::string_view name) const;
  // The integer, `fallback` when absent or blank, or the parse error.
  core::Result<std::int64_t> QueryParamIntOrDefault(std::string_view name,
                                                    std::int64_t fallback) const;
  // (limit, offset): limit 1..1000 (default 25), offset >= 0 (default 0).
  core::Result<std::pair<std::int64_t, std::int64_t>> PaginationParamsOrDefault() const;
  // Asks the permission manager whether the raw credential may perform `operation` (403
  // "forbidden" when refused), under the request's context.
  core::Task<core::Status> IsPermitted(std::string_view operation) const;
  // Whether the caller may write a record bound by `target`, beyond the route's own permission:
  // an installation-wide ("static") record reaches every tenant, so writing one asks for
  // identity::kOperationAdmin (403 "forbidden" when refused); any other binding needs nothing
  // more. Every write of a caller-chosen binding goes through here.
  core::Task<core::Status> IsPermittedToWrite(const binding::Binding& target) const;

  // Decodes the body into `out` (boost::json::value_to), then runs `out.Validate()` when the
  // record has one. Decoding failures are 400 "payload_parse_error", validation failures 400
  // "malformed_request".
  template <typename T>
  core::Status RequireValidatedBodyJSON(T& out) const;
  // Same, validating with `out.Validate(stored)`.
  template <typename T, typename Stored>
  core::Status RequireValidatedBodyJSONWithDBRecord(T& out, const Stored& stored) const;

 private:
  template <typename T>
  core::Status DecodeBody(T& out) const;
};

inline constexpr std::int64_t kMaxPageLimit = 1000;
inline constexpr std::int64_t kDefaultPageLimit = 25;

// Builds the request data from the request's context: "malformed tenant ID" when a middleware
// stored a tenant of the wrong kind.
core::Result<RequestData> NewRequestData(std::shared_ptr<Span> span, http::Request& request,
                                         std::optional<binding::CallerIdentity> caller);

// ---- templates --------------------------------------------------------------------------------

template <typename T>
core::Status RequestData::DecodeBody(T& out) const {
  auto fail = [this](std::string_view text) {
    std::string message = "Invalid request body: " + std::string(text);
    if (span) span->RecordError(message);
    return Error(400, "payload_parse_error", std::move(message)).ToError();
  };
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(request ? request->body : std::string(), ec);
  if (ec) return fail(ec.message());
  // Records report missing or mistyped fields by throwing from their conversion.
  try {
    out = boost::json::value_to<T>(body);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return core::Ok();
}

template <typename T>
core::Status RequestData::RequireValidatedBodyJSON(T& out) const {
  KESTRO_RETURN_IF_ERROR(DecodeBody(out));
  if constexpr (requires {
                  { out.Validate() } -> std::convertible_to<core::Status>;
                }) {
    core::Status st = out.Validate();
    if (!st.ok()) return Error(400, "malformed_request", st.error().Message()).ToError();
  }
  return core::Ok();
}

template <typename T, typename Stored>
core::Status RequestData::RequireValidatedBodyJSONWithDBRecord(T& out, const Stored& stored) const {
  KESTRO_RETURN_IF_ERROR(DecodeBody(out));
  core::Status st = out.Validate(stored);
  if (!st.ok()) return Error(400, "malformed_request", st.error().Message()).ToError();
  return core::Ok();
}

}  // namespace kestro::api
