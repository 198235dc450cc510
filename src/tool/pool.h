#pragma once

#include <cstddef>
#include <vector>

#include "tool/request.h"
#include "tool/response.h"

namespace kestro::tool {

// Request and response lists for the chat tool loop, reused rather than allocated per call. Safe
// to use from many tasks. A list given back is reset to all-empty records first, so the caller
// must not keep using it.

// A list of `n` empty requests.
std::vector<Request> GetRequests(std::size_t n);
void ReleaseRequests(std::vector<Request>&& requests);

// A list of `n` empty responses.
std::vector<Response> GetResponses(std::size_t n);
void ReleaseResponses(std::vector<Response>&& responses);

}  // namespace kestro::tool
