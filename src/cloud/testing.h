#pragma once

#include <string_view>

#include "cloud/coordinator.h"
#include "core/error.h"

// Test helpers of the coordinator interface.
namespace kestro::cloud::testing {

// A coordinator for tests in which every call fails with "not used"; a test double derives from
// it and overrides only the calls it answers.
class StubCoordinator : public CoordinatorService {
 public:
  core::Task<core::Result<binding::CallerIdentity>> ValidateAPIKey(
      const core::Context&, std::string_view) const override {
    co_return core::Error("not used");
  }
  core::Task<core::Result<bool>> CheckPermission(const core::Context&, std::string_view,
                                                 std::string_view) const override {
    co_return core::Error("not used");
  }
  core::Task<core::Result<WorkerLimit>> GetWorkerLimit(const core::Context&,
                                                       std::string_view) const override {
    co_return core::Error("not used");
  }
  core::Task<core::Result<FinishAnswer>> PollFinish(const core::Context&,
                                                    std::string_view) const override {
    co_return core::Error("not used");
  }
};

}  // namespace kestro::cloud::testing
