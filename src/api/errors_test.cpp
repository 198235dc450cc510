#include "api/errors.h"

#include <gtest/gtest.h>

#include "storage/db.h"

namespace kestro::api {
namespace {

TEST(ApiErrors, TextAndEquality) {
  Error e(400, "malformed_request", "bad");
  EXPECT_EQ(e.Text(), "Error (malformed_request): bad");
  EXPECT_EQ(e.ToError().Message(), "Error (malformed_request): bad");
  EXPECT_EQ(e, Error(400, "malformed_request", "bad"));
  EXPECT_FALSE(e == Error(401, "malformed_request", "bad"));
}

TEST(ApiErrors, MappingOfArbitraryErrors) {
  const core::Error not_found =
      core::Wrap("failed to get worker", core::Error::WithDetail(storage::kErrKeyNotFound, "w1"));
  const core::Error wrapped_api = core::Wrap("handler", kErrRateLimitExceeded.ToError());
  const core::Error api_over_not_found = kErrRouterNotFound.Wrapping(not_found);
  const core::Error plain("boom");
  struct Case {
    const char* name;
    core::Error err;
    Error answer;  // how the frame answers a handler's error
    Error from;    // FromErr
  };
  const Case cases[] = {
      {"api error deep in the chain", wrapped_api, kErrRateLimitExceeded, kErrRateLimitExceeded},
      {"api error over a storage error", api_over_not_found, kErrRouterNotFound,
       kErrRouterNotFound},
      {"storage not found", not_found,
       Error(404, "resource_not_found", "failed to get worker: key not found: w1"),
       Error(500, "unknown_error", "failed to get worker: key not found: w1")},
      {"plain error", plain, Error(500, "internal_error", "boom"),
       Error(500, "unknown_error", "boom")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorForAnswer(c.err), c.answer) << c.name << ": " << ErrorForAnswer(c.err).Text();
    EXPECT_EQ(FromErr(c.err), c.from) << c.name << ": " << FromErr(c.err).Text();
  }
  // Wrapping keeps the cause's identity visible.
  EXPECT_TRUE(api_over_not_found.Is(storage::kErrKeyNotFound));
}

}  // namespace
}  // namespace kestro::api
