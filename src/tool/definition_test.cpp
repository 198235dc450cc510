/*
 * Pins the JSON form of tool definitions in both directions. Text goes in through DecodeDefinition
 * or ParseDefinitions, and definitions are written with value_from and SerializeJSON and compared
 * as exact text, so key order and left-out keys count. Further cases fix which inputs are refused,
 * when a definition counts as having requirements, and which metadata keys need a user.
 */
#include "tool/definition.h"

#include <gtest/gtest.h>

#include "tool/json_text.h"

namespace kestro::tool {
namespace {

namespace json = boost::json;

// Used both as input and as expected output, so members must stand in the writer's order and empty
// optional ones must be absent. The "tags" parameter has no description, for example; adding an
// empty one here would decode to the same value but no longer match the written text.
constexpr const char* kFullDefinition =
    R"({"name":"CreatePage","description":"Creates a page",)"
    R"("toolkit":{"name":"Docs","description":"Documents","version":"1.2.0"},)"
    R"("input":{"parameters":[)"
    R"({"name":"title","required":true,"description":"the title",)"
    R"("value_schema":{"val_type":"string","enum":["a","b"]},"inferrable":true},)"
    R"({"name":"tags","required":false,)"
    R"("value_schema":{"val_type":"array","inner_val_type":"string"},"inferrable":false}]},)"
    R"("output":{"available_modes":["value","error"],"description":"the page",)"
    R"("value_schema":{"val_type":"json"}},)"
    R"("requirements":{"authorization":{"provider_id":"google","provider_type":"oauth2",)"
    R"("oauth2":{"scopes":["docs.write"]}},"secrets":[{"key":"API_KEY"}],)"
    R"("metadata":[{"key":"client_id"}]},)"
    R"("fully_qualified_name":"Docs.CreatePage@1.2.0"})";

TEST(Definition, JSONRoundTripKeepsKeyOrderAndAddsFullyQualifiedName) {
  auto parsed = ParseDefinitions(std::string("[") + kFullDefinition + "]");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  ASSERT_EQ(parsed->size(), 1u);
  const Definition& d = (*parsed)[0];
  EXPECT_EQ(d.FullyQualifiedName(), "Docs.CreatePage@1.2.0");
  EXPECT_EQ(d.requirements->authorization->oauth2->scopes,
            (std::vector<std::string>{"docs.write"}));
  // Definition has no field for "fully_qualified_name", so the value in the input is not carried
  // over: the writer derives it again from toolkit name, tool name and version.
  EXPECT_EQ(SerializeJSON(json::value_from(d)), kFullDefinition);
}

TEST(Definition, MinimalDefinitionWritesRequiredKeysOnly) {
  Definition d;
  d.tool_name = "Ping";
  d.toolkit.name = "Net";
  // An empty version stays "" inside "toolkit" but becomes 0 in the full name. "version" and
  // "parameters" are written even when empty, while empty descriptions, output and requirements
  // leave no key.
  EXPECT_EQ(SerializeJSON(json::value_from(d)),
            R"({"name":"Ping","toolkit":{"name":"Net","version":""},)"
            R"("input":{"parameters":[]},"fully_qualified_name":"Net.Ping@0"})");
}

TEST(Definition, AbsentAndNullMembersReadAsEmpty) {
  // "description" and "output" are null and "requirements" is missing altogether; both ways must
  // read as empty. The parameter leaves out its two flags, which then default to false.
  auto d = DecodeDefinition(json::parse(
      R"({"name":"Ping","description":null,"toolkit":{"name":"Net"},"input":{"parameters":[
          {"name":"host","value_schema":{"val_type":"string"}}]},"output":null})"));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->description, "");
  EXPECT_FALSE(d->output.has_value());
  EXPECT_FALSE(d->requirements.has_value());
  ASSERT_EQ(d->input.parameters.size(), 1u);
  EXPECT_FALSE(d->input.parameters[0].inferrable);
  EXPECT_FALSE(d->input.parameters[0].required);
}

TEST(Definition, WrongKindsAreErrors) {
  // Each text breaks one rule only, so a failure points at the member left unchecked. The last one
  // is a valid array, refused because DecodeDefinition takes a single object.
  for (const char* text :
       {R"({"name":3})", R"({"toolkit":"Net"})", R"({"input":{"parameters":{}}})",
        R"({"input":{"parameters":[{"required":"yes"}]}})",
        R"({"requirements":{"secrets":[{"key":1}]}})", R"([])"}) {
    auto d = DecodeDefinition(json::parse(text));
    EXPECT_FALSE(d.ok()) << text;
  }
  EXPECT_EQ(DecodeDefinition(json::parse(R"({"name":3})")).error().Message(),
            "json: cannot unmarshal number into \"name\" of type string");
  // The first text is valid JSON but lacks the enclosing array; the second already fails in the
  // parser.
  EXPECT_FALSE(ParseDefinitions(R"({"name":"x"})").ok());
  EXPECT_FALSE(ParseDefinitions("[{").ok());
}

TEST(Definition, HasRequirements) {
  struct Case {
    const char* name;
    std::optional<Requirements> req;
    bool has;
    bool has_auth;
  };
  // Rows fill Requirements by position: authorization, secrets, metadata. An authorization object
  // counts only once its id or provider id is set, so an empty one gives false for both checks,
  // while a secret or metadata key alone satisfies HasRequirements only.
  const Case cases[] = {
      {"none", std::nullopt, false, false},
      {"empty", Requirements{}, false, false},
      {"empty authorization", Requirements{AuthorizationRequirement{}, {}, {}}, false, false},
      {"authorization id", Requirements{AuthorizationRequirement{"g", "", "", {}}, {}, {}}, true,
       true},
      {"provider id", Requirements{AuthorizationRequirement{"", "g", "", {}}, {}, {}}, true, true},
      {"secret", Requirements{std::nullopt, {{"K"}}, {}}, true, false},
      {"metadata", Requirements{std::nullopt, {}, {{"client_id"}}}, true, false},
  };
  for (const auto& c : cases) {
    Definition d;
    d.requirements = c.req;
    EXPECT_EQ(d.HasRequirements(), c.has) << c.name;
    EXPECT_EQ(d.HasAuthorizationRequirement(), c.has_auth) << c.name;
  }
}

TEST(Definition, MetadataKeys) {
  EXPECT_EQ(MetadataKeyNeedsAuthorization("client_id"), true);
  // The result is an optional, so a known key that needs no user (false) stays distinct from an
  // unknown key (nullopt).
  EXPECT_EQ(MetadataKeyNeedsAuthorization("coordinator_url"), false);
  EXPECT_EQ(MetadataKeyNeedsAuthorization("other"), std::nullopt);
}

}  // namespace
}  // namespace kestro::tool
