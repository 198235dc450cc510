#pragma once

#include "core/headers.h"

namespace kestro::httpclient {

using core::EqualFold;
using core::Headers;

}  // namespace kestro::httpclient
