#pragma once

// Test helpers of the limiter tests. Header-only so that production code never links them.

#include "core/log_capture.h"

namespace kestro::ratelimit::testing {

// Log lines with their level first ("ERROR error getting counter ...").
class CaptureSink : public core::testing::CaptureSink {
 public:
  CaptureSink() : core::testing::CaptureSink(/*with_level=*/true) {}
};

}  // namespace kestro::ratelimit::testing
