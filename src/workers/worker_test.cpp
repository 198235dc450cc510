/*
 * Checks validation of tool definitions, then workers put together by hand, then a worker built
 * and called through NewWorker. No network is involved: the handmade workers have a null client
 * and the built one uses the mock client. The validation table starts each row from the same valid
 * definition and changes one aspect, so a failure points at that change.
 */
#include "workers/worker.h"

#include <gtest/gtest.h>

#include "tool/errors.h"

namespace kestro::workers {
namespace {

// The baseline for each row below. It sets no version, output or requirements, which shows that a
// definition passes without them. Its one parameter takes index 0, so a parameter added by a row
// is reported as index 1.
tool::Definition Valid() {
  tool::Definition d;
  d.tool_name = "Add";
  d.toolkit.name = "Math";
  d.input.parameters.push_back({"a", true, "", {"integer", "", {}}, false});
  return d;
}

TEST(ValidateDefinition, Table) {
  struct Case {
    const char* name;
    std::function<void(tool::Definition&)> change;
    const core::Sentinel* sentinel;  // nullptr: valid
    // Exact text when set; nullptr checks the sentinel alone, as in the rows whose errors come
    // from the tool name rules.
    const char* message;
  };
  auto auth = [](std::string id, std::string type) {
    // The strings are captured by value because the returned function runs later, in the loop,
    // when the arguments of auth are long gone.
    return [id, type](tool::Definition& d) {
      d.requirements = tool::Requirements{};
      d.requirements->authorization = tool::AuthorizationRequirement{id, "", type, std::nullopt};
    };
  };
  // The provider type is matched with its case, so "OAuth2" is refused where "oauth2" passes.
  // Several field faults in one definition are gathered into one message, joined by "; ", as the
  // parameter row shows. The message names the tool even when part of the name is missing: an
  // empty toolkit gives ".Add".
  const Case cases[] = {
      {"valid", [](tool::Definition&) {}, nullptr, ""},
      {"oauth2 provider", auth("github", "oauth2"), nullptr, ""},
      {"mock provider", auth("github", "mock"), nullptr, ""},
      {"provider type in capitals", auth("github", "OAuth2"), &kErrUnsupportedAuthorizationProvider,
       "unsupported authorization provider: OAuth2"},
      {"authorization without id or provider id", auth("", "oauth2"), &kErrInvalidToolDefinition,
       "invalid tool definition: tool name Math.Add, error: requirements.authorization.id field is "
       "required when provider_id is empty"},
      {"parameter without name or type",
       [](tool::Definition& d) { d.input.parameters.push_back({}); }, &kErrInvalidToolDefinition,
       "invalid tool definition: tool name Math.Add, error: input.parameters[1].name field is "
       "required, \"\" provided; input.parameters[1].value_schema.val_type field is required, "
       "\"\" provided"},
      {"output schema without type",
       [](tool::Definition& d) {
         d.output = tool::ToolOutput{};
         d.output->value_schema = tool::ValueSchema{};
       },
       &kErrInvalidToolDefinition,
       "invalid tool definition: tool name Math.Add, error: output.value_schema.val_type field is "
       "required, \"\" provided"},
      {"no toolkit", [](tool::Definition& d) { d.toolkit.name.clear(); },
       &kErrInvalidToolDefinition,
       "invalid tool definition: tool name .Add, error: toolkit.name field is required, \"\" "
       "provided"},
      {"hyphen in toolkit", [](tool::Definition& d) { d.toolkit.name = "My-Kit"; },
       &tool::kErrInvalidToolkitName, nullptr},
      {"bad version", [](tool::Definition& d) { d.toolkit.version = "1.0_beta"; },
       &tool::kErrInvalidToolkitVersion, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that one row's change can't leak into the next.
    tool::Definition d = Valid();
    c.change(d);
    auto status = ValidateDefinition(d);
    if (c.sentinel == nullptr) {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().Message();
      continue;
    }
    ASSERT_FALSE(status.ok()) << c.name;
    // Tested with Is because the error wraps the sentinel and adds details to its text, such as
    // the tool name or the refused type.
    EXPECT_TRUE(core::Is(status.error(), *c.sentinel))
        << c.name << ": " << status.error().Message();
    if (c.message != nullptr) {
      EXPECT_EQ(status.error().Message(), c.message) << c.name;
    }
  }
}

TEST(Worker, GetToolsFailsAtTheFirstBadDefinition) {
  tool::Definition bad = Valid();
  bad.toolkit.name = "My-Kit";
  // The good definition comes first, so this also shows that GetTools gives no partial list. It
  // works from the stored definitions, which is why a null client is enough here.
  Worker w({"w", true, MockConfig{}}, nullptr, {Valid(), bad}, nullptr);
  EXPECT_TRUE(core::Is(w.GetTools().error(), tool::kErrInvalidToolkitName));

  Worker empty({"e", true, MockConfig{}}, nullptr, {}, nullptr);
  auto tools = empty.GetTools();
  // A worker without tools is a valid one: the result is an empty list and not an error.
  ASSERT_TRUE(tools.ok());
  EXPECT_TRUE(tools->empty());
}

TEST(Worker, ExecuteToolNeedsAClient) {
  Worker w({"w", true, MockConfig{}}, nullptr, {}, nullptr);
  tool::Request req;
  auto status = core::RunSync(w.ExecuteTool(core::Context::Background(), req));
  ASSERT_FALSE(status.ok());
  // The missing client comes back as an error value instead of a null dereference, and its text is
  // the bare sentinel with nothing put in front.
  EXPECT_EQ(status.error().Message(), "client not provided");
}

TEST(NewWorker, FetchesTheToolsOfItsClient) {
  ClientOptions options;
  // The mock client is available in development mode alone; the end of this test turns the flag
  // off to show the refusal.
  options.development = true;
  // The enabled flag of the mock stays false here and the worker is still built, so that flag does
  // not decide whether NewWorker succeeds. The fail flag is false as well, which the successful
  // call below depends on.
  MockConfig mock;
  mock.definitions = {Valid()};
  auto w = core::RunSync(NewWorker(core::Context::Background(), {"m", true, mock}, options));
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ((*w)->WorkerID(), "m");
  EXPECT_EQ((*w)->Tools().size(), 1u);

  tool::Request req;
  req.execution_id = "tc_1";
  auto resp = core::RunSync((*w)->ExecuteTool(core::Context::Background(), req));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_TRUE(resp->success);

  // Outside development mode the mock client is refused, and so is the worker.
  options.development = false;
  auto refused = core::RunSync(NewWorker(core::Context::Background(), {"m", true, mock}, options));
  ASSERT_FALSE(refused.ok());
  // Searched for within the message, since the client's own cause is part of the same text.
  EXPECT_NE(refused.error().Message().find("error initializing client"), std::string::npos);
}

}  // namespace
}  // namespace kestro::workers
