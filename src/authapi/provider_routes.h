#pragma once

#include <memory>

#include "api/server.h"
#include "auth/store.h"
#include "httpclient/egress.h"

namespace kestro::authapi {

// Registers the auth provider administration routes under /admin/auth_providers (list, get,
// create, patch, delete), all for the caller's tenant. RegisterRoutes calls it.
// Endpoints the engine fetches itself (all but the authorization endpoint, which only the
// user's browser visits) must not resolve to an address `egress` refuses.
void RegisterProviderRoutes(api::Server& server, std::shared_ptr<auth::ProviderStore> store,
                            std::shared_ptr<const httpclient::EgressPolicy> egress = nullptr);

}  // namespace kestro::authapi
