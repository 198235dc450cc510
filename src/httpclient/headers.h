#pragma once

#include "core/headers.h"

namespace kestro::httpclient {

using core::EqualsIgnoreCase;
using core::Headers;

}  // namespace kestro::httpclient
