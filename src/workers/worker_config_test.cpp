/*
 * Feeds worker configurations in as JSON text, YAML nodes and configuration-file entries, and
 * checks which client is chosen, which values survive and how errors read. The first test runs one
 * table through both text forms, so a rule that holds in just one of them fails there. The later
 * tests pin single fields, the default mock tool, malformed input and the conversion of a file
 * entry.
 */
#include "workers/worker_config.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>

namespace kestro::workers {
namespace {

// One worker written twice, as JSON and as YAML, with a single expectation for both. A filled
// want_error makes the row a failure case, and its want_type and want_enabled are then not looked
// at.
struct ReadCase {
  std::string name;
  std::string json;
  std::string yaml;
  std::string want_type;  // empty when an error is expected
  bool want_enabled = true;
  std::string want_error;  // exact text
};

TEST(WorkerConfig, ReadsJSONAndYAMLAlike) {
  // Two clients in one entry are not an error; one wins by precedence: mock over http, and http
  // over mcp. Having no client at all is an error, and it quotes the worker's id.
  const ReadCase cases[] = {
      {"http and mcp take http",
       R"({"id":"w","http":{"uri":"http://h:1","secret":"s"},"mcp":{"uri":"http://m"}})",
       "id: w\nhttp: {uri: 'http://h:1', secret: s}\nmcp: {uri: 'http://m'}\n", "http", true, ""},
      {"mock wins over http", R"({"id":"w","mock":{},"http":{"uri":"http://h:1"}})",
       "id: w\nmock: {}\nhttp: {uri: 'http://h:1'}\n", "mock", true, ""},
      {"mcp alone", R"({"id":"w","mcp":{"uri":"http://m"}})", "id: w\nmcp: {uri: 'http://m'}\n",
       "mcp", true, ""},
      {"enabled false is kept", R"({"id":"w","enabled":false,"http":{"uri":"http://h"}})",
       "id: w\nenabled: false\nhttp: {uri: 'http://h'}\n", "http", false, ""},
      {"no client", R"({"id":"lonely","enabled":true})", "id: lonely\nenabled: true\n", "", true,
       "exactly one client must be configured for client \"lonely\", none are configured"},
  };
  for (const auto& c : cases) {
    auto from_json = ParseWorkerConfigJSON(c.json);
    auto from_yaml = DecodeWorkerConfigYAML(YAML::Load(c.yaml));
    // Going through pointers lets both results meet the same assertions without copying them;
    // comparing the address then tells which form to name in a failure message.
    for (const auto* got : {&from_json, &from_yaml}) {
      const char* form = got == &from_json ? "json" : "yaml";
      if (!c.want_error.empty()) {
        ASSERT_FALSE(got->ok()) << c.name << " (" << form << ")";
        EXPECT_EQ(got->error().Message(), c.want_error) << c.name << " (" << form << ")";
        // A failed result holds no configuration, so the field checks below must not be reached
        // for it.
        continue;
      }
      ASSERT_TRUE(got->ok()) << c.name << " (" << form << "): " << got->error().Message();
      // The id is fixed because each row that succeeds uses "w"; a new successful row has to use
      // it too.
      EXPECT_EQ((*got)->ID, "w") << c.name;
      EXPECT_EQ((*got)->Type(), c.want_type) << c.name << " (" << form << ")";
      EXPECT_EQ((*got)->Enabled, c.want_enabled) << c.name << " (" << form << ")";
    }
  }
}

TEST(WorkerConfig, HTTPFieldsAndDefaultMockDefinition) {
  auto http = ParseWorkerConfigJSON(
      R"({"id":"w","http":{"uri":"http://127.0.0.1:8002/","timeout":30,"retry":3,"secret":"s3"}})");
  ASSERT_TRUE(http.ok()) << http.error().Message();
  const auto& h = std::get<HTTPConfig>(http->Config);
  // Compared as text, trailing slash included, so any normalizing of the URI on the way in would
  // show up here.
  EXPECT_EQ(h.URI.buffer(), "http://127.0.0.1:8002/");
  EXPECT_EQ(h.Timeout, 30);
  EXPECT_EQ(h.Retry, 3);
  EXPECT_EQ(h.Secret, "s3");

  // A mock worker without definitions offers the one default tool.
  auto mock = DecodeWorkerConfigYAML(YAML::Load("id: m\nmock:\n  enabled: true\n"));
  ASSERT_TRUE(mock.ok()) << mock.error().Message();
  const auto& defs = std::get<MockConfig>(mock->Config).Definitions;
  ASSERT_EQ(defs.size(), 1u);
  // The name is put together as toolkit, dot, tool, at sign, version: "mockToolkit", "mockTool"
  // and "0.1.0" give the text below.
  EXPECT_EQ(defs[0].FullyQualifiedName(), "mockToolkit.mockTool@0.1.0");
  ASSERT_EQ(defs[0].Input.Parameters.size(), 1u);
  EXPECT_EQ(defs[0].Input.Parameters[0].Name, "input1");
  EXPECT_TRUE(defs[0].Input.Parameters[0].Required);
  EXPECT_EQ(defs[0].Input.Parameters[0].ValueSchema.ValType, "string");
  EXPECT_EQ(defs[0].Requirements, tool::Requirements{});
  EXPECT_EQ(defs, DefaultMockDefinitions());
}

TEST(WorkerConfig, RejectsMalformedInput) {
  // The file's field rules hold for YAML entries.
  auto no_uri = DecodeWorkerConfigYAML(YAML::Load("id: w\nhttp: {secret: s}\n"));
  ASSERT_FALSE(no_uri.ok());
  EXPECT_EQ(no_uri.error().Message(), "http.uri field is required, \"\" provided");

  // A URI that is not a URL fails the load in either form.
  EXPECT_FALSE(DecodeWorkerConfigYAML(YAML::Load("id: w\nhttp: {uri: 'http://a b'}\n")).ok());
  auto bad_uri = ParseWorkerConfigJSON(R"({"id":"w","http":{"uri":"http://a b"}})");
  ASSERT_FALSE(bad_uri.ok());
  // What follows the quoted URI is the URL library's own wording, so just the part in front of it
  // is pinned.
  EXPECT_NE(bad_uri.error().Message().find("parse \"http://a b\""), std::string::npos);

  // One fault in each row: an array at the top, a timeout given as text, a fractional timeout, a
  // textual enabled, definitions as an object instead of a list, and text that breaks off. Nothing
  // is coerced, so "30" is not taken as 30.
  const char* bad_json[] = {
      R"([1,2])",
      R"({"id":"w","http":{"uri":"http://h","timeout":"30"}})",
      R"({"id":"w","http":{"uri":"http://h","timeout":1.5}})",
      R"({"id":"w","enabled":"yes","http":{"uri":"http://h"}})",
      R"({"id":"w","mock":{"definitions":{"name":"x"}}})",
      R"({"id":"w",)",
  };
  for (const char* text : bad_json) EXPECT_FALSE(ParseWorkerConfigJSON(text).ok()) << text;
}

TEST(WorkerConfig, FromConfigEntry) {
  config::WorkerConfig entry;
  entry.id = "file-worker";
  entry.enabled = false;
  entry.http = config::HTTPWorkerConfig{"http://localhost:8002", 10, 2, config::Secret("k")};
  // Set along with http to show that the precedence of the text forms holds for file entries as
  // well: http is the one expected below.
  entry.mcp = config::MCPWorkerConfig{"http://mcp", std::nullopt, 0, 0};
  auto w = FromConfig(entry);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(w->ID, "file-worker");
  EXPECT_FALSE(w->Enabled);
  const auto& h = std::get<HTTPConfig>(w->Config);
  EXPECT_EQ(h.URI.buffer(), "http://localhost:8002");
  EXPECT_EQ(h.Timeout, 10);
  EXPECT_EQ(h.Secret, "k");

  // With both clients gone the entry fails with the same wording as the text forms. It is still
  // disabled at this point, so a worker that is switched off needs a client too.
  entry.http.reset();
  entry.mcp.reset();
  auto none = FromConfig(entry);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "exactly one client must be configured for client \"file-worker\", none are "
            "configured");
}

}  // namespace
}  // namespace kestro::workers
