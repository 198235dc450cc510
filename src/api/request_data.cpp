/*
 * Gathers what a handler needs from a request and offers checked access to it: tenant, parameters,
 * paging and permissions. NewRequestData fills the record from the request's context, where
 * middleware left the raw credential and perhaps a tenant, and the member functions then read that
 * record. Failed checks come back as errors for the caller to pass on, so nothing here writes a
 * response.
 */
#include "api/request_data.h"

#include <charconv>

#include "core/strings.h"

namespace kestro::api {

namespace {

// A whole-text decimal integer (an optional sign, digits, nothing else).
std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t v = 0;
  // std::from_chars accepts a leading minus but not a plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Comparing `end` rejects trailing text such as "12a", and `ec` reports values that do not fit
  // 64 bits.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

core::Result<RequestData> NewRequestData(std::shared_ptr<Span> span, http::Request& request,
                                         std::optional<binding::CallerIdentity> caller) {
  RequestData data;
  // Only a pointer is kept, so the request must outlive the returned data.
  data.request = &request;
  data.span = std::move(span);
  if (const auto* raw = request.ctx.Value<std::string>(kRawCredentialKey)) {
    data.raw_credential = *raw;
  }
  // Read before the next statement moves `caller` away.
  if (caller) data.tenant_id = caller->tenant_id;
  data.caller_identity = std::move(caller);
  // A middleware may have chosen the tenant; an empty one leaves the caller's.
  if (const auto* tenant = request.ctx.Value<std::string>(kTenantIDKey)) {
    if (!tenant->empty()) data.tenant_id = *tenant;
  } else if (request.ctx.Value<std::string_view>(kTenantIDKey) != nullptr ||
             request.ctx.Value<const char*>(kTenantIDKey) != nullptr) {
    // A tenant stored as a view or C string is reported, since skipping it would silently leave
    // the caller's own tenant in force.
    return core::Error("malformed tenant ID");
  }
  return data;
}

core::Result<std::string> RequestData::RequireTenantID() const {
  if (tenant_id.empty()) return kErrTenantRequired.ToError();
  return tenant_id;
}

core::Result<std::string> RequestData::RequirePathParam(std::string_view name) const {
  std::string_view value = request ? request->Param(name) : std::string_view();
  // Trimming serves the test only; the value is returned with its surrounding blanks.
  if (core::Trim(value).empty()) {
    return Error(400, "malformed_request",
                 "required path parameter '" + std::string(name) + "' is missing")
        .ToError();
  }
  return std::string(value);
}

core::Result<std::string> RequestData::RequireQueryParam(std::string_view name) const {
  std::string_view value = request ? request->Query(name) : std::string_view();
  if (core::Trim(value).empty()) {
    return Error(400, "malformed_request",
                 "required query parameter '" + std::string(name) + "' is missing")
        .ToError();
  }
  return std::string(value);
}

// Empty pieces are kept: "a, b,," gives "a", "b", "" and "". A parameter that is present but empty
// gives one empty string.
std::vector<std::string> RequestData::QueryParamCSV(std::string_view name) const {
  std::vector<std::string> out;
  if (request == nullptr || !request->query.Has(name)) return out;
  std::string_view rest = request->Query(name);
  while (true) {
    auto comma = rest.find(',');
    // At the last piece `comma` is npos, and substr then takes all that is left.
    out.emplace_back(core::Trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

core::Result<std::int64_t> RequestData::QueryParamIntOrDefault(std::string_view name,
                                                               std::int64_t fallback) const {
  std::string_view value = core::Trim(request ? request->Query(name) : std::string_view());
  if (value.empty()) return fallback;
  auto parsed = ParseInt(value);
  if (!parsed) {
    // Carries no HTTP status of its own; PaginationParamsOrDefault replaces it with a 400.
    return core::Error("invalid integer for query parameter '" + std::string(name) +
                       "': " + std::string(value));
  }
  return *parsed;
}

core::Result<std::pair<std::int64_t, std::int64_t>> RequestData::PaginationParamsOrDefault() const {
  auto limit = QueryParamIntOrDefault("limit", kDefaultPageLimit);
  // Out-of-range limits are refused, not clamped: 1000 passes, 0 and 1001 fail. ok() has to come
  // first, since the value may be read only on success.
  if (!limit.ok() || *limit < 1 || *limit > kMaxPageLimit) {
    return Error(400, "malformed_request",
                 "invalid limit parameter, must be between 1 and " + std::to_string(kMaxPageLimit))
        .ToError();
  }
  auto offset = QueryParamIntOrDefault("offset", 0);
  if (!offset.ok() || *offset < 0) {
    return Error(400, "malformed_request",
                 "invalid offset parameter, must be a non-negative integer")
        .ToError();
  }
  return std::pair{*limit, *offset};
}

// The preconditions are checked before the manager is asked. `operation` is a view, so its text
// must live until the task has finished.
core::Task<core::Status> RequestData::IsPermitted(std::string_view operation) const {
  if (tenant_id.empty()) co_return kErrTenantRequired.ToError();
  if (raw_credential.empty()) {
    co_return Error(400, "malformed_request",
                    "raw credential is required, is the order of middleware correct?")
        .ToError();
  }
  if (permissions == nullptr) co_return core::Error("permission manager is not set");
  // Without a request the check runs under the background context, not a request's deadline.
  const core::Context ctx = request != nullptr ? request->ctx : core::Context::Background();
  auto permitted = co_await permissions->CheckPermission(ctx, raw_credential, operation);
  // A check that could not be made returns its own error, distinct from the "forbidden" of a clear
  // refusal.
  if (!permitted.ok()) co_return permitted.error();
  if (!*permitted) co_return kErrForbidden.ToError();
  co_return core::Ok();
}

core::Task<core::Status> RequestData::IsPermittedToWrite(const binding::Binding& target) const {
  // Other bindings pass at once, without even the tenant check that IsPermitted makes.
  if (target.Type() != binding::BindingType::kStatic) co_return core::Ok();
  co_return co_await IsPermitted(identity::kOperationAdmin);
}

}  // namespace kestro::api
