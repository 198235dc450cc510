#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "auth/provider.h"
#include "core/result.h"

// The auth-provider administration records: the create and patch bodies, their rules, how they
// become a provider, and the provider's API answer.
namespace kestro::authapi {

// One endpoint call as a create or patch body gives it; absent members stay absent, so that a
// patch replaces only what it names and a creation fills in only what is left out.
struct RequestBlockInput {
  std::optional<std::string> endpoint;
  std::optional<std::string> method;
  std::optional<std::string> auth_method;
  std::optional<std::map<std::string, std::string>> params;
  std::optional<std::string> request_content_type;
  std::optional<std::string> response_content_type;
  std::optional<std::map<std::string, std::string>> response_map;
  // User-info and introspection blocks only.
  bool has_triggers = false;
  std::optional<bool> on_token_grant;
  std::optional<bool> on_token_refresh;
};

struct PKCEInput {
  std::optional<bool> enabled;
  std::optional<std::string> code_challenge_method;
};

// The `oauth2` part of a create or patch body (a patch has no token_introspection).
struct OAuth2Input {
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> scope_delimiter;
  std::optional<PKCEInput> pkce;
  std::optional<RequestBlockInput> authorize_request;
  std::optional<RequestBlockInput> token_request;
  std::optional<RequestBlockInput> refresh_request;
  std::optional<RequestBlockInput> user_info_request;
  std::optional<RequestBlockInput> token_introspection;
};

// The body of POST /v1/admin/auth_providers.
struct AuthProviderCreateRequest {
  std::string id;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<std::string> provider_id;
  std::optional<std::string> type;
  std::optional<OAuth2Input> oauth2;

  // The member rules, then the public-client and custom-provider rules; the first failure wins.
  core::Status Validate() const;
};

// The body of PATCH /v1/admin/auth_providers/:id; every member optional.
struct AuthProviderPatchRequest {
  std::optional<std::string> id;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<std::string> provider_id;
  std::optional<std::string> type;
  std::optional<OAuth2Input> oauth2;

  // The member rules alone; the rules on the patched provider are CheckPatchedProvider's.
  core::Status Validate() const;
};

// Decoders: a member of the wrong JSON kind is refused (thrown).
AuthProviderCreateRequest tag_invoke(boost::json::value_to_tag<AuthProviderCreateRequest>,
                                     const boost::json::value& jv);
AuthProviderPatchRequest tag_invoke(boost::json::value_to_tag<AuthProviderPatchRequest>,
                                    const boost::json::value& jv);

// The provider a validated create body describes, bound to `tenant`: a well-known provider's
// settings when it names one, otherwise its blocks with the creation defaults.
core::Result<std::unique_ptr<auth::OAuth2Provider>> NewProviderFromRequest(
    const AuthProviderCreateRequest& req, const std::string& tenant);

// `existing` with the patch applied, bound to `tenant`. A block that the provider does not have
// yet and that the patch gives without an endpoint fails validation here, before anything is
// stored.
core::Result<std::unique_ptr<auth::OAuth2Provider>> PatchProvider(
    const auth::OAuth2Provider& existing, const AuthProviderPatchRequest& patch,
    const std::string& tenant);

// The rules on a patched provider (400-worthy validation errors): a custom provider needs its
// authorization and token blocks, and a provider without a client secret must be a public
// client. `existing` is the provider before the patch.
core::Status CheckPatchedProvider(const auth::OAuth2Provider& existing,
                                  const AuthProviderPatchRequest& patch,
                                  const auth::OAuth2Provider& patched);

// The provider's API answer: its client secret masked, its blocks only when it is not based on
// a well-known provider. Fails for a provider that is not an OAuth2 provider.
core::Result<boost::json::value> AuthProviderResponse(const auth::Provider& provider);

}  // namespace kestro::authapi
