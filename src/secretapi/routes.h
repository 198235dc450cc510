#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>
#include <memory>
#include <optional>
#include <string>

#include "api/server.h"
#include "binding/binding.h"
#include "core/result.h"
#include "secrets/store.h"

// The secret endpoints under /v1/admin/secrets: list the caller's secrets by their hints, store
// one, delete one of the caller's tenant. No answer, log line or error ever holds a value.
namespace kestro::secretapi {

// Longest key the upsert endpoint takes, in bytes (the table's limit).
inline constexpr std::size_t kMaxKeyBytes = 64;
// Longest value the upsert endpoint takes, in characters.
inline constexpr std::size_t kMaxValueCharacters = 1000;
// The list endpoint answers at most this many secrets, from the first.
inline constexpr std::int64_t kListLimit = 1000;

// The body of PUT /v1/admin/secrets/:secret_key.
struct UpsertStoredSecretRequest {
  binding::BindingInput binding;
  std::string value;
  std::optional<std::string> description;

  // Binding type "static" or "tenant", a value of 1 to 1000 characters.
  core::Status Validate() const;
};

// Reads the record; members of the wrong JSON kind are refused (thrown).
UpsertStoredSecretRequest tag_invoke(boost::json::value_to_tag<UpsertStoredSecretRequest>,
                                     const boost::json::value& jv);

// The API form of a stored secret: every member written, absent ones as null; never a value.
boost::json::value StoredSecretResponse(const secrets::StoredSecret& secret);

// Registers the three endpoints on the server's protected group.
void RegisterRoutes(api::Server& server, std::shared_ptr<secrets::Store> store);

}  // namespace kestro::secretapi
