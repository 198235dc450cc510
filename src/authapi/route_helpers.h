#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/errors.h"
#include "api/request_data.h"
#include "binding/binding.h"
#include "binding/caller_identity.h"
#include "core/error.h"

// Small pieces shared by the authorization and auth-provider routes.
namespace kestro::authapi::route {

// The one binding under which a tenant's own records are read and written.
inline std::vector<binding::Binding> TenantBindings(const std::string& tenant) {
  return {binding::TenantBinding(tenant)};
}

// 400 "malformed_request" with `message`.
inline core::Error Malformed(std::string message) {
  return api::Error(400, "malformed_request", std::move(message)).ToError();
}

}  // namespace kestro::authapi::route
