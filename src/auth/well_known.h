#pragma once

#include <string_view>
#include <vector>

#include "auth/provider.h"

namespace kestro::auth {

// The well-known provider of that id, or nullptr. The table is built on first use and only read
// afterwards.
const Provider* FindWellKnownProvider(std::string_view id);

// The ids of the table, in ascending order.
std::vector<std::string_view> WellKnownProviderIDs();

}  // namespace kestro::auth
