#include "toolapi/listing.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/errors.h"
#include "tool/formats.h"
#include "tool/registry.h"

namespace kestro::toolapi {
namespace {

namespace json = boost::json;

// Definitions that exercise every part of the records: requirements of each kind (metadata is
// left out of the record), enums on plain and array parameters, no parameters at all, text that
// needs escaping or is not ASCII, enum values that read as numbers, and an output schema.
constexpr std::string_view kDefinitions = R"([
  {"name":"Send","description":"Sends mail \"now\"\\\n\ttabbed","toolkit":{"name":"Mail",
   "description":"Post","version":"2.1.0"},
   "input":{"parameters":[{"name":"to","required":true,"description":"Empfänger — ✓ 😀",
     "value_schema":{"val_type":"string"},"inferrable":true}]},
   "requirements":{"authorization":{"id":"a1","provider_id":"google","provider_type":"oauth2",
                                    "oauth2":{"scopes":["mail.send","mail.read"]}},
                   "secrets":[{"key":"SMTP_PASSWORD"}],
                   "metadata":[{"key":"client_id"},{"key":"coordinator_url"}]}},
  {"name":"Add","description":"Adds","toolkit":{"name":"Math"},
   "input":{"parameters":[
     {"name":"a","required":true,"value_schema":{"val_type":"number","enum":["1","2.50","-3e7"]}},
     {"name":"tags","required":false,"description":"labels",
      "value_schema":{"val_type":"array","inner_val_type":"string","enum":["x","y"]}},
     {"name":"ids","value_schema":{"val_type":"array","inner_val_type":"integer"}}]},
   "output":{"available_modes":["value","error"],"description":"The sum.",
             "value_schema":{"val_type":"number"}}},
  {"name":"Now","toolkit":{"name":"Clock"},"input":{"parameters":[]}},
  {"name":"Peek","toolkit":{"name":"Secrets","version":"1"},"input":{"parameters":[]},
   "requirements":{"secrets":[{"key":"K"}]},"output":{"available_modes":[]}},
  {"name":"Who","toolkit":{"name":"Profile"},"input":{"parameters":[]},
   "requirements":{"authorization":{"provider_id":"p","oauth2":{}}}},
  {"name":"Only","toolkit":{"name":"Meta"},"input":{"parameters":[]},
   "requirements":{"metadata":[{"key":"client_id"}]}}
])";

std::vector<std::shared_ptr<const tool::Definition>> Definitions() {
  auto defs = tool::ParseDefinitions(kDefinitions);
  EXPECT_TRUE(defs.ok()) << defs.error().Message();
  return tool::NewRegistry(std::move(defs).value()).GetDefaultToolDefinitions();
}

// The page as the listing wrote it before its records were kept as text: boost::json values
// built from the definitions and serialized.
std::string ReferencePage(const DefinitionPage& page, std::string_view format,
                          const std::vector<std::string>& extra) {
  json::array items;
  for (const auto& def : page.items) {
    json::value record = FormatTool(*def, format).value();
    if (!extra.empty()) {
      json::object formatted;
      for (const auto& f : extra) formatted[f] = FormatTool(*def, f).value();
      record.as_object()["formatted_schema"] = std::move(formatted);
    }
    items.push_back(std::move(record));
  }
  return json::serialize(json::object{{"items", std::move(items)},
                                      {"limit", page.limit},
                                      {"offset", page.offset},
                                      {"page_count", page.page_count},
                                      {"total_count", page.total_count}});
}

TEST(ToolsPageText, MatchesTheSerializedValues) {
  const auto defs = Definitions();
  ASSERT_EQ(defs.size(), 6u);
  struct Case {
    std::string name;
    std::int64_t limit;
    std::int64_t offset;
    std::string format;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"all, engine records", 1000, 0, "", {}},
      {"all, named engine format", 1000, 0, "kestro", {}},
      {"openai", 1000, 0, "openai", {}},
      {"anthropic", 1000, 0, "anthropic", {}},
      {"middle page", 2, 3, "", {}},
      {"last partial page", 4, 4, "openai", {}},
      {"one item", 1, 0, "", {}},
      {"limit zero", 0, 0, "", {}},
      {"offset past the end", 10, 6, "", {}},
      {"with both vendor formats", 1000, 0, "", {"openai", "anthropic"}},
      {"with a repeated format", 3, 1, "", {"anthropic", "openai", "anthropic"}},
      {"with the engine format", 1000, 0, "kestro", {"kestro"}},
      {"vendor format with extras", 1000, 0, "anthropic", {"openai"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DefinitionPage page = api::NewOffsetPageFromSlice(defs, c.limit, c.offset);
    const std::string expected = ReferencePage(page, c.format, c.extra);
    // Twice: the first call renders and keeps the texts, the second reads what was kept.
    for (int pass = 0; pass < 2; ++pass) {
      auto text = ToolsPageText(page, c.format, c.extra);
      ASSERT_TRUE(text.ok()) << text.error().Message();
      EXPECT_EQ(*text, expected) << "pass " << pass;
    }
  }
}

TEST(ToolsPageText, WritesLargeCountsAsTheyAre) {
  DefinitionPage page;
  page.items = Definitions();
  page.limit = 9007199254740993;  // beyond a double's exact integers
  page.offset = 0;
  page.page_count = static_cast<std::int64_t>(page.items.size());
  page.total_count = std::numeric_limits<std::int64_t>::max();
  auto text = ToolsPageText(page, "", {});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, ReferencePage(page, "", {}));
  EXPECT_NE(text->find(R"("limit":9007199254740993,)"), std::string::npos);
}

// 400 "malformed_request" "invalid format parameter", as the frame would answer it.
void ExpectInvalidFormat(const core::Result<std::string>& text) {
  ASSERT_FALSE(text.ok());
  const api::Error answer = api::ErrorForAnswer(text.error());
  EXPECT_EQ(answer.Status(), 400);
  EXPECT_EQ(answer.Name(), "malformed_request");
  EXPECT_EQ(answer.Message(), "invalid format parameter");
}

TEST(ToolsPageText, Errors) {
  const auto defs = Definitions();
  const DefinitionPage full = api::NewOffsetPageFromSlice(defs, 1000, 0);
  const DefinitionPage empty = api::NewOffsetPageFromSlice(defs, 10, 100);
  for (const auto* page : {&full, &empty}) ExpectInvalidFormat(ToolsPageText(*page, "xml", {}));
  ExpectInvalidFormat(ToolsPageText(full, "", {"openai", "OpenAI"}));
  // No tool is rendered on an empty page, so its extra formats are never read.
  auto nothing = ToolsPageText(empty, "", {"OpenAI"});
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(*nothing, R"({"items":[],"limit":10,"offset":100,"page_count":0,"total_count":6})");
}

TEST(FormattedToolText, IsRenderedOnceAndKept) {
  const auto defs = Definitions();
  const tool::Definition& def = *defs.front();
  for (std::string_view format : {"", "kestro", "openai", "anthropic"}) {
    SCOPED_TRACE(format);
    auto first = FormattedToolText(def, format);
    auto again = FormattedToolText(def, format);
    ASSERT_TRUE(first.ok() && again.ok());
    EXPECT_EQ(first->data(), again->data());  // the same kept text, not a new rendering
    EXPECT_EQ(*first, json::serialize(FormatTool(def, format).value()));
  }
  EXPECT_EQ(FormattedToolText(def, "")->data(), FormattedToolText(def, "kestro")->data());
  // A copy of the definition keeps nothing: it may change before it is rendered.
  tool::Definition copy = def;
  copy.description = "changed";
  EXPECT_NE(FormattedToolText(copy, "")->find("changed"), std::string_view::npos);
  EXPECT_FALSE(FormattedToolText(def, "yaml").ok());
}

}  // namespace
}  // namespace kestro::toolapi
