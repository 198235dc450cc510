/*
 * Covers both directions of the schema conversion. The writing tests compare serialized text, so
 * they also fix the order of the members, while the reading tests compare lists of parameters. A
 * last test writes and reads back to show that types and enum texts survive.
 */
#include "tool/json_schema.h"

#include <gtest/gtest.h>

#include "tool/json_text.h"

namespace kestro::tool {
namespace {

namespace json = boost::json;

// Leaves inferrable at its default. Reading sets that flag to true, so tests that compare read
// parameters must set it on their expected ones.
Parameter Param(std::string name, bool required, std::string type, std::string inner = "",
                std::vector<std::string> enums = {}, std::string description = "") {
  Parameter p;
  p.name = std::move(name);
  p.required = required;
  p.description = std::move(description);
  p.value_schema = ValueSchema{std::move(type), std::move(inner), std::move(enums)};
  return p;
}

TEST(ToJSONSchemaString, WritesPropertiesAndRequiredInOrder) {
  std::vector<Parameter> params = {
      Param("query", true, "string", "", {}, "what to find"),
      Param("tags", false, "array", "json"),
      Param("mode", true, "string", "", {"fast", "slow"}),
      Param("doc", false, "json"),
      Param("ids", false, "array"),
      Param("count", false, "integer", "string"),  // inner type only matters for arrays
  };
  // This flag has no counterpart in the expected text, which shows that it is not written.
  params[0].inferrable = true;
  // Here "json" comes out as "object", both as a type and as an item type, and "ids" has no inner
  // type and so no items.
  EXPECT_EQ(SerializeJSON(ToJSONSchemaString(params)),
            R"({"type":"object","properties":{)"
            R"("query":{"description":"what to find","type":"string"},)"
            R"("tags":{"type":"array","items":{"type":"object"}},)"
            R"("mode":{"type":"string","enum":["fast","slow"]},)"
            R"("doc":{"type":"object"},)"
            R"("ids":{"type":"array"},)"
            R"("count":{"type":"integer"}},)"
            R"("required":["query","mode"]})");
}

TEST(ToJSONSchemaString, NoRequiredKeyWithoutRequiredParameters) {
  // The properties member is written even when empty, while required is left out.
  EXPECT_EQ(SerializeJSON(ToJSONSchemaString({})), R"({"type":"object","properties":{}})");
  EXPECT_EQ(SerializeJSON(ToJSONSchemaString({Param("a", false, "boolean")})),
            R"({"type":"object","properties":{"a":{"type":"boolean"}}})");
}

TEST(FromJSONSchemaString, ReadsPropertiesInKeyOrder) {
  auto schema = json::parse(R"({
    "type": "object",
    "properties": {
      "q": {"type": "string", "description": "query"},
      "n": {"type": "integer", "enum": [1, 2.5, true, "x", null]},
      "tags": {"type": "array", "items": {"type": "object"}},
      "nested": {"type": "array", "items": {"type": "array"}},
      "anyitems": {"type": "array", "items": {"type": ["string"]}},
      "obj": {"type": "object"},
      "multi": {"type": ["string", "null"]},
      "nul": {"type": "null"},
      "untyped": {"description": 7},
      "skipped": true
    },
    "required": ["q", 3, "obj", "missing"]
  })");
  auto params = FromJSONSchemaString(schema.as_object());
  // Nine of the ten properties come back, as "skipped" is true and not an object. In required, the
  // 3 is ignored and "missing" matches no property, so just q and obj are required.
  std::vector<Parameter> want = {
      Param("q", true, "string", "", {}, "query"),
      Param("n", false, "integer", "", {"1", "2.5", "true", "x", "null"}),
      Param("tags", false, "array", "json"),
      Param("nested", false, "array", "array"),
      Param("anyitems", false, "array"),
      Param("obj", true, "json"),
      Param("multi", false, "string"),
      Param("nul", false, "string"),
      Param("untyped", false, "string"),
  };
  for (auto& p : want) p.inferrable = true;
  EXPECT_EQ(params, want);
}

TEST(FromJSONSchemaString, WithoutPropertiesObjectGivesNothing) {
  // The last case shows that a name in required does not create a parameter by itself.
  for (const char* text : {R"({})", R"({"properties": []})", R"({"properties": "x"})",
                           R"({"type": "object", "required": ["a"]})"}) {
    EXPECT_TRUE(FromJSONSchemaString(json::parse(text).as_object()).empty()) << text;
  }
}

TEST(FromJSONSchemaString, RoundTripKeepsTypes) {
  // The enum texts 1 and 2 are written as JSON strings, so they return unchanged although the type
  // is number.
  std::vector<Parameter> params = {Param("a", true, "array", "json"), Param("b", false, "json"),
                                   Param("c", false, "number", "", {"1", "2"}, "see")};
  auto back = FromJSONSchemaString(ToJSONSchemaString(params));
  for (auto& p : params) p.inferrable = true;
  EXPECT_EQ(back, params);
}

}  // namespace
}  // namespace kestro::tool
