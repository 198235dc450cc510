/*
 * Checks which error FirstError picks when several are present. The cases build on one another by
 * copying an outcome and adding an error of higher rank, so each shows the new error winning over
 * those already there.
 */
#include "tool/requirements_outcome.h"

#include <gtest/gtest.h>

#include "tool/errors.h"

namespace kestro::tool {
namespace {

// The flags start out false, so every one has to be set for an outcome that fully succeeded.
RequirementsOutcome Ok() {
  RequirementsOutcome o;
  o.success = true;
  o.authorization.success = o.secrets.success = o.metadata.success = true;
  return o;
}

TEST(FirstError, NoneWhenAllSucceeded) {
  EXPECT_EQ(FirstError({}), std::nullopt);
  EXPECT_EQ(FirstError({Ok(), Ok()}), std::nullopt);
}

TEST(FirstError, PicksFromTheFirstFailingOutcomeInOrder) {
  RequirementsOutcome secret = Ok();
  secret.success = false;
  secret.secrets.success = false;
  secret.secrets.items["API_KEY"] = {"API_KEY", core::Error("secret not found: API_KEY")};
  secret.secrets.items["OK_KEY"] = {"OK_KEY", std::nullopt};
  secret.metadata.success = false;
  secret.metadata.items["client_id"] = {"client_id", core::Error("metadata error")};

  auto err = FirstError({Ok(), secret});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "secret not found: API_KEY");

  // Dropping the secret errors lets the search move on to the metadata error, which was present
  // all along.
  RequirementsOutcome metadata = secret;
  metadata.secrets = {};
  metadata.secrets.success = true;
  EXPECT_EQ(FirstError({metadata, secret})->Message(), "metadata error");

  RequirementsOutcome auth = secret;
  // authorization.success is still true here; the error alone is enough for it to be picked.
  auth.authorization.err = core::Error("a user ID must be provided");
  EXPECT_EQ(FirstError({auth})->Message(), "a user ID must be provided");

  RequirementsOutcome own = auth;
  own.err = core::Error("tool definition not found");
  EXPECT_EQ(FirstError({own, secret})->Message(), "tool definition not found");
}

TEST(FirstError, FailingOutcomeWithoutErrorsIsRequirementsNotMet) {
  // Every flag is false and no error is set, which leads to the general error.
  RequirementsOutcome bare;
  auto err = FirstError({Ok(), bare});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "tool requirements not met");
  EXPECT_TRUE(err->Is(kErrRequirementsNotMet));

  // Item errors count only when that part failed.
  RequirementsOutcome stale = bare;
  stale.secrets.success = true;
  stale.secrets.items["K"] = {"K", core::Error("old")};
  EXPECT_EQ(FirstError({stale})->Message(), "tool requirements not met");
}

}  // namespace
}  // namespace kestro::tool
