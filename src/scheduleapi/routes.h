#pragma once

#include <memory>

#include "api/server.h"
#include "schedules/manager.h"

namespace kestro::scheduleapi {

// GET /v1/scheduled_tools (a page of the tenant's scheduled executions, latest run time first)
// and GET /v1/scheduled_tools/:id (one execution with its attempts), on the protected group.
// Neither is open to callers that act for an end user.
void RegisterRoutes(api::Server& server, std::shared_ptr<schedules::Manager> manager);

}  // namespace kestro::scheduleapi
