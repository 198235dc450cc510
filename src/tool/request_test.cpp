/*
 * Tests the JSON forms of requests and responses, the parsing of inputs, and the reuse of pooled
 * records. Exact expected strings pin down key order and which empty fields are left out, and
 * comparing SerializeJSON(value_from(x)) with ToJSONText(x) keeps the tree form and the direct
 * writer in step. A new field therefore has to be added to both writers, and to a test that sets
 * it, for a difference to show up.
 */
#include "tool/request.h"

#include <gtest/gtest.h>

#include "tool/json_text.h"
#include "tool/pool.h"
#include "tool/response.h"

namespace kestro::tool {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(Request, EnsureDefaultsFillsWhatIsMissing) {
  Request r;
  // Blank but not empty, to show that white space alone counts as a missing id.
  r.execution_id = "  ";
  r.tool = Name{"Add", "Math", ""};
  r.EnsureDefaults();
  EXPECT_FALSE(r.run_id.IsNil());
  EXPECT_TRUE(r.execution_id.starts_with("tc_"));
  // Three characters of "tc_" plus the 27 characters of a KSUID in text form.
  EXPECT_EQ(r.execution_id.size(), 30u);
  EXPECT_FALSE(IsZeroTime(r.created_at));
  ASSERT_TRUE(r.context.authorization.has_value());

  // What is set stays.
  Request kept = r;
  kept.EnsureDefaults();
  EXPECT_EQ(kept.run_id, r.run_id);
  EXPECT_EQ(kept.execution_id, r.execution_id);
  EXPECT_EQ(kept.created_at, r.created_at);
}

TEST(Request, JSONHasCallKeysAtTopLevel) {
  Request r;
  r.execution_id = "tc_1";
  // The empty version and the unset inputs must leave no "version" or "inputs" key in the text.
  r.tool = Name{"Add", "Math", ""};
  r.run_id = *ExecutionIDFromText("2ZCQ7XvYZ9m6BeJ9CkvTcCNuAwZ");
  // 1700000000 seconds is 2023-11-14T22:13:20Z; the 120 ms are written as .12, without trailing
  // zeros.
  r.created_at = TimePoint(1700000000s + 120ms);
  // The ids and the time are set already, so this only adds the authorization that appears as {}
  // below.
  r.EnsureDefaults();
  EXPECT_EQ(ToJSONText(r),
            R"({"execution_id":"tc_1","tool":{"name":"Add","toolkit":"Math"},)"
            R"("run_id":"2ZCQ7XvYZ9m6BeJ9CkvTcCNuAwZ","created_at":"2023-11-14T22:13:20.12Z",)"
            R"("context":{"authorization":{}}})");
  EXPECT_EQ(SerializeJSON(json::value_from(r)), ToJSONText(r));

  // An untouched request still writes its ids, tool names, time and context: the nil run id as
  // zeros, the zero time as year 1, and the context as {} because no authorization was added.
  Request bare;
  EXPECT_EQ(ToJSONText(bare),
            R"({"execution_id":"","tool":{"name":"","toolkit":""},)"
            R"("run_id":"000000000000000000000000000","created_at":"0001-01-01T00:00:00Z",)"
            R"("context":{}})");
  EXPECT_EQ(SerializeJSON(json::value_from(bare)), ToJSONText(bare));
}

TEST(Request, FullJSONRoundTrip) {
  // Mixes an integer, a fraction and a null, to check that 1 and 0.1 keep their spelling and that
  // a null member is not dropped.
  Request r =
      NewRequest(Name{"Add", "Math", "2"}, json::parse(R"({"a":1,"b":0.1,"c":null})").as_object());
  r.context.authorization->token = "tok";
  r.context.authorization->user_info["email"] = "u@example.com";
  r.context.secrets = {{"API_KEY", "s3cret"}};
  r.context.metadata = {{"client_id", "abc"}};
  r.context.user_id = "user-1";
  std::string text = ToJSONText(r);
  EXPECT_NE(text.find(R"("inputs":{"a":1,"b":0.1,"c":null})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("context":{"authorization":{"token":"tok","user_info":{"email":)"
                      R"("u@example.com"}},"secrets":[{"key":"API_KEY","value":"s3cret"}],)"
                      R"("metadata":[{"key":"client_id","value":"abc"}],"user_id":"user-1"})"),
            std::string::npos)
      << text;

  // The direct writer and the value_from form agree.
  EXPECT_EQ(SerializeJSON(json::value_from(r)), text);

  auto back = ParseRequest(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->execution_id, r.execution_id);
  EXPECT_EQ(back->tool, r.tool);
  EXPECT_EQ(back->inputs, r.inputs);
  EXPECT_EQ(back->run_id, r.run_id);
  EXPECT_EQ(back->created_at, r.created_at);
  EXPECT_EQ(back->context.secrets, r.context.secrets);
  EXPECT_EQ(back->context.authorization->user_info, r.context.authorization->user_info);
  // Comparing the text again also covers what is not compared singly above, such as the token, the
  // metadata and the user id.
  EXPECT_EQ(ToJSONText(*back), text);
}

// One bad value per case: a run id of the wrong length, a time that does not parse, an array in
// place of an object, and a list item that is not an object.
TEST(Request, DecodeErrors) {
  EXPECT_FALSE(ParseRequest(R"({"run_id":"short"})").ok());
  EXPECT_FALSE(ParseRequest(R"({"created_at":"yesterday"})").ok());
  EXPECT_FALSE(ParseRequest(R"({"inputs":[1]})").ok());
  EXPECT_FALSE(ParseRequest(R"({"context":{"secrets":[1]}})").ok());
}

TEST(Response, FinishedAtReadsMicrosecondsWithoutZoneAsUTC) {
  auto r = ParseResponse(
      R"({"execution_id":"tc_1","finished_at":"2024-05-01T12:30:45.123456","duration":12.5,)"
      R"("success":true,"output":{"value":{"n":1}}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // 1714566645 seconds is 2024-05-01T12:30:45Z. The microseconds are kept in memory but not
  // written, so the text below ends in 45Z.
  EXPECT_EQ(r->finished_at.time, TimePoint(1714566645s + 123456us));
  EXPECT_EQ(r->duration, 12.5);
  EXPECT_EQ(ToJSONText(*r),
            R"({"execution_id":"tc_1","finished_at":"2024-05-01T12:30:45Z","duration":12.5,)"
            R"("success":true,"output":{"value":{"n":1}}})");
}

TEST(Response, OutputJSON) {
  Response r;
  r.execution_id = "tc_2";
  r.finished_at.time = TimePoint(1714566645s);
  // A whole duration is written as 3, with no fraction or exponent.
  r.duration = 3;
  r.output.emplace();
  // The two empty strings are left out of the text, while can_retry and retry_after_ms appear
  // because they are set.
  r.output->error = ToolError{"boom", "", "", true, 500};
  // The status is left empty here and comes out as "pending", so the decoded status differs from
  // the one in r and is checked by itself below.
  r.output->authorization =
      AuthorizationResponse{"https://auth/x", "ar_1", "u", "google", "", {}, {"a", "b"}};
  r.output->logs = {{"hello", "info", ""}, {"dep", "warning", "deprecation"}};
  std::string text = ToJSONText(r);
  EXPECT_EQ(text, R"({"execution_id":"tc_2","finished_at":"2024-05-01T12:30:45Z","duration":3,)"
                  R"("success":false,"output":{"error":{"message":"boom","can_retry":true,)"
                  R"("retry_after_ms":500},"authorization":{"url":"https://auth/x","id":"ar_1",)"
                  R"("user_id":"u","provider_id":"google","status":"pending","scopes":["a","b"]},)"
                  R"("logs":[{"message":"hello","level":"info"},)"
                  R"({"message":"dep","level":"warning","subtype":"deprecation"}]}})");
  EXPECT_EQ(SerializeJSON(json::value_from(r)), text);
  // Sets the optional members that r lacks, so that the two writers are compared on those branches
  // too.
  Response fuller = r;
  fuller.output->error->developer_message = "dev";
  fuller.output->error->additional_prompt_content = "more";
  fuller.output->value = json::parse(R"([1,"x"])");
  fuller.output->authorization->context.emplace().token = "t";
  EXPECT_EQ(SerializeJSON(json::value_from(fuller)), ToJSONText(fuller));

  auto back = ParseResponse(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->output->error, r.output->error);
  EXPECT_EQ(back->output->logs, r.output->logs);
  EXPECT_EQ(back->output->authorization->status, "pending");
  // No value was set, and that reads as JSON null.
  EXPECT_EQ(back->output->ToJSONString(), "null");
}

TEST(Response, ValueOutlivesTheParse) {
  // The value is decoded from a short-lived arena; it must be copied out of it.
  auto r = ParseResponse(R"({"execution_id":"x","output":{"value":["a",{"b":[1.5,"c"]}]}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output->ToJSONString(), R"(["a",{"b":[1.5,"c"]}])");
}

// Covers a number given as a string, month 13, a fractional retry delay, logs that are not an
// array, and text that is not JSON.
TEST(Response, DecodeErrors) {
  EXPECT_FALSE(ParseResponse(R"({"duration":"12"})").ok());
  EXPECT_FALSE(ParseResponse(R"({"finished_at":"2024-13-01T00:00:00Z"})").ok());
  EXPECT_FALSE(ParseResponse(R"({"output":{"error":{"retry_after_ms":1.5}}})").ok());
  EXPECT_FALSE(ParseResponse(R"({"output":{"logs":{}}})").ok());
  EXPECT_FALSE(ParseResponse("not json").ok());
}

// Absent, blank and "null" texts all mean empty inputs, while other JSON that is not an object is
// refused. The byte form differs on blanks: it takes "" as empty but rejects "  ".
TEST(Inputs, Unmarshal) {
  for (const char* empty : {"", "   ", " \n\t", "null"}) {
    auto got = UnmarshalInputs(std::optional<std::string>(empty));
    ASSERT_TRUE(got.ok()) << empty;
    EXPECT_TRUE(got->empty());
  }
  EXPECT_TRUE(UnmarshalInputs(std::optional<std::string>()).ok());
  EXPECT_TRUE(UnmarshalInputBytes("")->empty());

  auto obj = UnmarshalInputs(std::optional<std::string>(R"({"x":[1,2],"y":"z"})"));
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(obj->size(), 2u);

  EXPECT_FALSE(UnmarshalInputs(std::optional<std::string>("[1,2]")).ok());
  EXPECT_FALSE(UnmarshalInputs(std::optional<std::string>("{bad")).ok());
  EXPECT_FALSE(UnmarshalInputBytes("  ").ok());
}

TEST(Pool, ReleasedRecordsComeBackEmpty) {
  auto requests = GetRequests(2);
  ASSERT_EQ(requests.size(), 2u);
  requests[0] = NewRequest(Name{"Add", "Math", ""}, json::parse(R"({"a":1})").as_object());
  // Only the secrets are set on this one, so clearing must not depend on the record having an
  // execution id.
  requests[1].context.secrets = {{"k", "v"}};
  ReleaseRequests(std::move(requests));
  // Three are requested after two were released, so the batch cannot consist of the returned
  // records alone. Each must look new, wherever it came from.
  auto again = GetRequests(3);
  ASSERT_EQ(again.size(), 3u);
  for (const auto& r : again) {
    EXPECT_TRUE(r.execution_id.empty());
    EXPECT_TRUE(r.inputs.empty());
    EXPECT_TRUE(r.run_id.IsNil());
    EXPECT_FALSE(r.context.authorization.has_value());
    EXPECT_TRUE(r.context.secrets.empty());
  }
  ReleaseRequests(std::move(again));

  auto responses = GetResponses(1);
  responses[0].execution_id = "x";
  // An output that is present but empty must also be gone after release, hence the has_value check
  // below.
  responses[0].output.emplace();
  ReleaseResponses(std::move(responses));
  auto fresh = GetResponses(1);
  EXPECT_TRUE(fresh[0].execution_id.empty());
  EXPECT_FALSE(fresh[0].output.has_value());
  ReleaseResponses(std::move(fresh));
}

}  // namespace
}  // namespace kestro::tool
