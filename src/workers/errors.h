#pragma once

#include "core/error.h"

namespace kestro::workers {

// Fixed errors of worker configurations and clients; callers test for them with core::Is.
inline constexpr core::Sentinel kErrClientNotFound{"client not found"};
inline constexpr core::Sentinel kErrMissingURI{"missing or invalid client URI"};
inline constexpr core::Sentinel kErrInvalidHTTPConfig{"invalid config type for HTTP client"};
inline constexpr core::Sentinel kErrInvalidMCPConfig{"invalid config type for MCP client"};
inline constexpr core::Sentinel kErrInvalidJTPConfig{"invalid config type for JTP client"};
inline constexpr core::Sentinel kErrInvalidMockConfig{"invalid config type for mock client"};
inline constexpr core::Sentinel kErrResponseTooLarge{"response body is too large to decode"};
inline constexpr core::Sentinel kErrUnsupportedBindingType{"unsupported binding type"};
// A worker that could not be reached (refused, reset, no answer). Its error reads
// "worker '<id>' is unreachable": the transport's own text, which names the worker's address,
// is logged by the client and never returned.
inline constexpr core::Sentinel kErrWorkerUnreachable{"worker is unreachable"};
// A worker that answered with a status other than 200: "received non-200 response: <status>".
// The text names no address, so callers may be told it.
inline constexpr core::Sentinel kErrNon200Response{"received non-200 response"};

}  // namespace kestro::workers
