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
  d.ToolName = "mockTool";
  d.Toolkit.Name = "mockToolkit";
  d.Toolkit.Version = "0.1.0";
  tool::Parameter input1;
  input1.Name = "input1";
  input1.Required = true;
  input1.ValueSchema.ValType = std::string(tool::kValTypeString);
  d.Input.Parameters.push_back(std::move(input1));
  d.Requirements = tool::Requirements{};
  return {std::move(d)};
}

core::Result<boost::urls::url> ParseWorkerURI(std::string_view uri) {
  auto parsed = boost::urls::parse_uri_reference(uri);
  if (!parsed.has_value()) {
    return core::Error("parse \"" + std::string(uri) + "\": " + parsed.error().message());
  }
  return boost::urls::url(*parsed);
}

namespace {

core::Error NoneConfigured(std::string_view id) {
  return core::Error("exactly one client must be configured for client \"" + std::string(id) +
                     "\", none are configured");
}

// Decoders below throw; DecodeWorkerConfig turns that into an error at its one call site.
boost::urls::url URIOf(const json::object& o) {
  auto uri = ParseWorkerURI(core::jsonfields::String(o, "uri"));
  if (!uri.ok()) throw core::jsonfields::JSONFieldError(uri.error().Message());
  return std::move(uri).value();
}

HTTPConfig DecodeHTTP(const json::object& o) {
  HTTPConfig c;
  c.URI = URIOf(o);
  c.Timeout = core::jsonfields::Int(o, "timeout");
  c.Retry = core::jsonfields::Int(o, "retry");
  c.Secret = core::jsonfields::String(o, "secret");
  return c;
}

MCPStreamableHTTPConfig DecodeMCP(const json::object& o) {
  MCPStreamableHTTPConfig c;
  c.URI = URIOf(o);
  if (core::jsonfields::Find(o, "secret") != nullptr)
    c.Secret = core::jsonfields::String(o, "secret");
  c.Timeout = core::jsonfields::Int(o, "timeout");
  c.Retry = core::jsonfields::Int(o, "retry");
  return c;
}

MockConfig DecodeMock(const json::object& o) {
  MockConfig c;
  if (const json::value* defs = core::jsonfields::Find(o, "definitions")) {
    auto decoded = tool::DecodeDefinitions(*defs);
    if (!decoded.ok()) throw core::jsonfields::JSONFieldError(decoded.error().Message());
    c.Definitions = std::move(decoded).value();
  }
  c.Enabled = core::jsonfields::Bool(o, "enabled");
  c.Fail = core::jsonfields::Bool(o, "fail");
  return c;
}

WorkerConfig DecodeWorker(const json::value& jv) {
  const json::object& o = core::jsonfields::AsObject(jv, "worker");
  WorkerConfig w;
  w.ID = core::jsonfields::String(o, "id");
  w.Enabled =
      core::jsonfields::Find(o, "enabled") == nullptr || core::jsonfields::Bool(o, "enabled");
  // One client per worker, by preference mock, http, mcp; the others are ignored. "jtp" is not
  // read here: JTP workers exist only as stored workers.
  if (const json::object* mock = core::jsonfields::Object(o, "mock")) {
    MockConfig c = DecodeMock(*mock);
    if (c.Definitions.empty()) c.Definitions = DefaultMockDefinitions();
    w.Config = std::move(c);
  } else if (const json::object* http = core::jsonfields::Object(o, "http")) {
    w.Config = DecodeHTTP(*http);
  } else if (const json::object* mcp = core::jsonfields::Object(o, "mcp")) {
    w.Config = DecodeMCP(*mcp);
  } else {
    throw core::jsonfields::JSONFieldError(NoneConfigured(w.ID).Message());
  }
  return w;
}

}  // namespace

json::value ToJSON(const MockConfig& mock) {
  json::object o;
  o.emplace("definitions", json::value_from(mock.Definitions));
  o.emplace("enabled", mock.Enabled);
  if (mock.Fail) o.emplace("fail", true);
  return o;
}

core::Result<MockConfig> DecodeMockConfig(const json::value& jv) {
  return core::jsonfields::Decode(
      [&] { return DecodeMock(core::jsonfields::AsObject(jv, "mock")); });
}

core::Result<WorkerConfig> DecodeWorkerConfig(const json::value& jv) {
  return core::jsonfields::Decode([&] { return DecodeWorker(jv); });
}

core::Result<WorkerConfig> ParseWorkerConfigJSON(std::string_view text) {
  KESTRO_ASSIGN_OR_RETURN(json::value jv, tool::ParseJSON(text));
  return DecodeWorkerConfig(jv);
}

core::Result<WorkerConfig> DecodeWorkerConfigYAML(const YAML::Node& node) {
  config::WorkerConfig entry;
  try {
    KESTRO_RETURN_IF_ERROR(config::DecodeValue(entry, node));
  } catch (const std::exception& e) {
    return core::Error(e.what());
  }
  // The file's field rules apply too ("uri" required and a URL, "id" required).
  std::vector<std::string> messages = config::Validate(entry);
  if (!messages.empty()) {
    std::string text = messages.front();
    for (std::size_t i = 1; i < messages.size(); ++i) text += "; " + messages[i];
    return core::Error(text);
  }
  return FromConfig(entry);
}

core::Result<WorkerConfig> FromConfig(const config::WorkerConfig& entry) {
  WorkerConfig w;
  w.ID = entry.id;
  w.Enabled = entry.enabled;
  // The same preference as the file's decoder, so entries built in code convert alike.
  if (entry.mock) {
    MockConfig c;
    if (!entry.mock->definitions.empty()) {
      KESTRO_ASSIGN_OR_RETURN(c.Definitions,
                              tool::DecodeDefinitions(json::value(entry.mock->definitions)));
    } else {
      c.Definitions = DefaultMockDefinitions();
    }
    c.Enabled = entry.mock->enabled;
    w.Config = std::move(c);
  } else if (entry.http) {
    HTTPConfig c;
    KESTRO_ASSIGN_OR_RETURN(c.URI, ParseWorkerURI(entry.http->uri));
    c.Timeout = entry.http->timeout;
    c.Retry = entry.http->retry;
    c.Secret = entry.http->secret.String();
    w.Config = std::move(c);
  } else if (entry.mcp) {
    MCPStreamableHTTPConfig c;
    KESTRO_ASSIGN_OR_RETURN(c.URI, ParseWorkerURI(entry.mcp->uri));
    if (entry.mcp->secret) c.Secret = entry.mcp->secret->String();
    c.Timeout = entry.mcp->timeout;
    c.Retry = entry.mcp->retry;
    w.Config = std::move(c);
  } else if (entry.jtp) {
    JTPConfig c;
    KESTRO_ASSIGN_OR_RETURN(c.URI, ParseWorkerURI(entry.jtp->uri));
    c.Secret = entry.jtp->secret.String();
    c.Timeout = entry.jtp->timeout;
    c.Retry = entry.jtp->retry;
    w.Config = std::move(c);
  } else {
    return NoneConfigured(entry.id);
  }
  return w;
}

}  // namespace kestro::workers
