#pragma once

#include <memory>

#include "api/server.h"
#include "auth/store.h"

namespace kestro::authapi {

// Registers the auth provider administration routes under /admin/auth_providers (list, get,
// create, patch, delete), all for the caller's tenant. RegisterRoutes calls it.
void RegisterProviderRoutes(api::Server& server, std::shared_ptr<auth::ProviderStore> store);

}  // namespace kestro::authapi
