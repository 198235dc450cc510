#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <string>

#include "api/server.h"
#include "directors/director.h"

// The JTP endpoints: a health check, the caller's tools in the JTP format, and a tool call that
// runs through the engine's normal preparation and execution. A user authorization that a tool
// still needs is answered as a missing requirement with the links the user must follow.
namespace kestro::jtpapi {

// What the JTP endpoints take from the configuration.
struct Options {
  // The engine's public host (and port), for the authorization check links; the request's Host
  // header when empty.
  std::string public_host;
};

// A failed JTP request: its HTTP status and the JTP server error answer.
struct JTPError {
  int status = 400;
  boost::json::object body;
};

// Registers GET "/v1/jtp/health" without a credential, and GET "/v1/jtp/tools" and
// POST "/v1/jtp/tools/call" on the protected group.
void RegisterRoutes(api::Server& server,
                    std::shared_ptr<const directors::DirectorManager> directors, Options options);

}  // namespace kestro::jtpapi
