/*
 * Names the kind of a client configuration, supplies the fallback mock tool, parses worker URIs
 * and converts mock configurations to and from JSON. The kind is read off the variant's active
 * alternative, so it can't disagree with the data held. Reading JSON runs on exceptions inside and
 * on a Result outside, with DecodeMockConfig as the boundary between them.
 */
#include "workers/worker_config.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <type_traits>
#include <utility>

#include "core/json_fields.h"
#include "tool/json_text.h"

namespace kestro::workers {

namespace json = boost::json;

std::string_view ConfigType(const ClientConfig& config) {
  return std::visit(
      [](const auto& c) -> std::string_view {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) {
          return "";
        } else {
          return c.Type();
        }
      },
      config);
}

std::string_view ConfigRecordName(const ClientConfig& config) {
  // The cases are positions in the ClientConfig alternative list, so inserting or reordering a
  // type there shifts these names without a compile error. A MockConfig sits at index 4;
  // monostate, index 0, takes the default.
  switch (config.index()) {
    case 1:
      return "workers.HTTPConfig";
    case 2:
      return "workers.MCPStreamableHTTPConfig";
    case 3:
      return "workers.JTPConfig";
    case 4:
      return "workers.MockConfig";
    default:
      return "<nil>";
  }
}

std::vector<tool::Definition> DefaultMockDefinitions() {
  tool::Definition d;
  d.tool_name = "mockTool";
  d.toolkit.name = "mockToolkit";
  d.toolkit.version = "0.1.0";
  tool::Parameter input1;
  input1.name = "input1";
  input1.required = true;
  input1.value_schema.val_type = std::string(tool::kValTypeString);
  d.input.parameters.push_back(std::move(input1));
  d.requirements = tool::Requirements{};
  return {std::move(d)};
}

core::Result<boost::urls::url> ParseWorkerURI(std::string_view uri) {
  auto parsed = boost::urls::parse_uri_reference(uri);
  if (!parsed.has_value()) {
    return core::Error("parse \"" + std::string(uri) + "\": " + parsed.error().message());
  }
  // The parse result is a view into the caller's text; building a url from it copies the
  // characters, so the returned value outlives uri.
  return boost::urls::url(*parsed);
}

namespace {

// The decoder below throws; DecodeMockConfig turns that into an error at its one call site.
MockConfig DecodeMock(const json::object& o) {
  MockConfig c;
  if (const json::value* defs = core::jsonfields::Find(o, "definitions")) {
    auto decoded = tool::DecodeDefinitions(*defs);
    // Definition decoding reports through a Result, unlike the field readers; rethrowing its
    // message puts both kinds of failure on the one path that Decode catches.
    if (!decoded.ok()) throw core::jsonfields::JSONFieldError(decoded.error().Message());
    c.definitions = std::move(decoded).value();
  }
  c.enabled = core::jsonfields::Bool(o, "enabled");
  c.fail = core::jsonfields::Bool(o, "fail");
  return c;
}

}  // namespace

json::value ToJSON(const MockConfig& mock) {
  json::object o;
  o.emplace("definitions", json::value_from(mock.definitions));
  o.emplace("enabled", mock.enabled);
  if (mock.fail) o.emplace("fail", true);
  return o;
}

core::Result<MockConfig> DecodeMockConfig(const json::value& jv) {
  return core::jsonfields::Decode(
      [&] { return DecodeMock(core::jsonfields::AsObject(jv, "mock")); });
}

}  // namespace kestro::workers
