#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/server.h"
#include "httpclient/egress.h"
#include "models/settings.h"
#include "models/store.h"

namespace kestro::modelapi {

// The body of POST /v1/admin/models. Decoding needs "id", "model_provider_type" ("openai" or
// "anthropic", any letter case) and "config"; the provider record is chosen by the type.
struct CreateModelRequest {
  std::string id;
  std::string type;  // lower-cased
  std::optional<std::string> api_key;
  std::string base_url;
  std::string chat_endpoint;
  std::string api_version;  // Anthropic only
  std::optional<models::OpenAIParams> openai_params;
  std::optional<models::AnthropicParams> anthropic_params;

  // The rules: a non-empty "id" and a key "value".
  core::Status Validate() const;
};
CreateModelRequest tag_invoke(boost::json::value_to_tag<CreateModelRequest>,
                              const boost::json::value& jv);

// The answer for one model configuration; the key is shown masked, never in plain text.
boost::json::value ModelResponse(const models::ConfigBinding& config,
                                 const std::string& caller_tenant);

// Registers the model administration endpoints on the protected group: GET and POST
// "/admin/models", PATCH and DELETE "/admin/models/:id". Without a store (no storage
// configured) they answer 503 "model_store_unavailable".
// A new configuration whose `base_url` resolves to an address `egress` refuses is refused (400);
// the model clients check every call of a tenant's configuration as well.
void RegisterRoutes(api::Server& server, std::shared_ptr<models::ModelStore> store,
                    std::shared_ptr<const httpclient::EgressPolicy> egress = nullptr);

}  // namespace kestro::modelapi
