/*
 * Checks how errors become answers: the text and equality of API errors, the choice ErrorForAnswer
 * makes for each kind of failure, and how ForRequest treats a cancellation around the deadline.
 * Most inputs are wrapped in context first, so the tests also show that the deciding error is
 * found beneath other layers.
 */
#include "api/errors.h"

#include <gtest/gtest.h>

#include "core/fault.h"
#include "storage/db.h"

namespace kestro::api {
namespace {

TEST(ApiErrors, TextAndEquality) {
  Error e(400, "malformed_request", "bad");
  EXPECT_EQ(e.Text(), "Error (malformed_request): bad");
  EXPECT_EQ(e.ToError().Message(), "Error (malformed_request): bad");
  EXPECT_EQ(e, Error(400, "malformed_request", "bad"));
  // Only the status differs here, so equality has to look beyond name and message.
  EXPECT_FALSE(e == Error(401, "malformed_request", "bad"));
}

TEST(ApiErrors, MappingOfArbitraryErrors) {
  const core::Error not_found =
      core::Wrap("failed to get worker", core::Error::WithDetail(storage::kErrKeyNotFound, "w1"));
  const core::Error wrapped_api = core::Wrap("handler", kErrRateLimitExceeded.ToError());
  // Holds two candidates, a 403 on top of a storage error that alone would give 404; the outer one
  // must win.
  const core::Error api_over_not_found = kErrForbidden.Wrapping(not_found);
  const core::Error plain("boom");
  // The text names an internal host, which must stay out of the answer.
  const core::Error transport = core::Wrap(
      "failed to call worker", core::Error("Post \"http://10.1.2.3:8002/invoke\": refused"));
  const core::Error timed_out = core::Wrap("failed to call worker", core::kErrDeadlineExceeded);
  const core::Error canceled = core::Wrap("failed to call worker", core::kErrCanceled);
  // The domain fault's own message, "try later", reaches the caller; the text wrapped around it
  // does not.
  const core::Error exhausted = core::Wrap(
      "error starting authorization challenge",
      core::Fault(core::Code::kResourceExhausted, "too_many_pending_authorizations", "try later")
          .ToError());
  struct Case {
    const char* name;
    core::Error err;
    Error answer;  // how the frame answers a handler's error
  };
  const Case cases[] = {
      {"api error deep in the chain", wrapped_api, kErrRateLimitExceeded},
      {"api error over a storage error", api_over_not_found, kErrForbidden},
      {"storage not found", not_found,
       Error(404, "resource_not_found", "failed to get worker: key not found: w1")},
      {"plain error", plain, kErrInternal},
      {"transport error keeps its text out of the answer", transport, kErrInternal},
      {"context ran out", timed_out,
       Error(504, "request_timeout", "the request did not finish in time")},
      {"context cancelled", canceled, Error(503, "request_canceled", "the request was canceled")},
      {"a limit of the caller's, wrapped", exhausted,
       Error(429, "too_many_pending_authorizations", "try later")},
  };
  for (const auto& c : cases) {
    // Equality covers status, name and message, so a right status with the wrong text fails too.
    EXPECT_EQ(ErrorForAnswer(c.err), c.answer) << c.name << ": " << ErrorForAnswer(c.err).Text();
  }
  // Wrapping keeps the cause's identity and text (for the logs) visible.
  EXPECT_TRUE(api_over_not_found.Is(storage::kErrKeyNotFound));
  // The message is the cause's, not that of kErrForbidden.
  EXPECT_EQ(api_over_not_found.Message(), not_found.Message());
}

TEST(ApiErrors, CancellationPastTheDeadlineIsATimeout) {
  const core::Error canceled = core::Wrap("failed to call worker", core::kErrCanceled);
  // A deadline of "now" has passed by the time ForRequest reads the clock, so the test needs no
  // waiting.
  const auto past = core::Context::Background().WithDeadline(core::Clock::now());
  const auto open = core::Context::Background();
  // The server stops a request at its deadline: what was cut short then ran out of time.
  EXPECT_EQ(ErrorForAnswer(ForRequest(canceled, past)), kErrRequestTimeout);
  // The timeout is laid around the cancellation, which can still be found underneath.
  EXPECT_TRUE(ForRequest(canceled, past).Is(core::kErrCanceled));
  // Before the deadline (or without one) a cancellation stays what it is.
  EXPECT_EQ(ErrorForAnswer(ForRequest(canceled, open)), kErrRequestCanceled);
  // Past the deadline, an error that already has its answer is left alone.
  EXPECT_EQ(ErrorForAnswer(ForRequest(kErrForbidden.ToError(), past)), kErrForbidden);
}

}  // namespace
}  // namespace kestro::api
