#pragma once

#include <boost/json/value.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "binding/binding.h"
#include "core/result.h"
#include "tool/definition.h"

namespace kestro::workers {

// Worker type texts.
inline constexpr std::string_view kTypeHTTP = "http";
inline constexpr std::string_view kTypeMCP = "mcp";
inline constexpr std::string_view kTypeJTP = "jtp";
inline constexpr std::string_view kTypeMock = "mock";

// Client configuration of a plain HTTP worker.
struct HTTPConfig {
  boost::urls::url uri;
  std::int64_t timeout = 0;  // whole seconds; 0 means no limit
  std::int64_t retry = 0;    // kept and reported; the HTTP client does not retry
  std::string secret;        // signing key of the worker's tokens; never logged

  std::string_view Type() const { return kTypeHTTP; }
};

// Client configuration of an MCP server reached over Streamable HTTP.
struct MCPStreamableHTTPConfig {
  boost::urls::url uri;
  std::optional<std::string> secret;
  std::int64_t timeout = 0;
  std::int64_t retry = 0;

  std::string_view Type() const { return kTypeMCP; }
};

// Client configuration of a JTP server. Only stored workers have this type.
struct JTPConfig {
  boost::urls::url uri;
  std::string secret;
  std::int64_t timeout = 0;
  std::int64_t retry = 0;

  std::string_view Type() const { return kTypeJTP; }
};

// Client configuration of the development-mode mock worker.
struct MockConfig {
  std::vector<tool::Definition> definitions;
  bool enabled = false;
  // Makes every SendToolRequest fail, so that callers' error paths can be exercised.
  bool fail = false;

  std::string_view Type() const { return kTypeMock; }
};

// The one client configuration of a worker; monostate when none is configured.
using ClientConfig =
    std::variant<std::monostate, HTTPConfig, MCPStreamableHTTPConfig, JTPConfig, MockConfig>;

// The worker type text of `config` ("" when none is configured).
std::string_view ConfigType(const ClientConfig& config);
// The record name of `config`, for messages about a configuration of the wrong kind.
std::string_view ConfigRecordName(const ClientConfig& config);

// One worker: its id, whether it is used, and its client configuration.
struct WorkerConfig {
  std::string id;
  bool enabled = true;
  ClientConfig config;

  std::string_view Type() const { return ConfigType(config); }
};

// A worker configuration and where it comes from: static for the configuration file, tenant for
// stored workers.
struct ConfigBinding {
  WorkerConfig config;
  binding::Binding binding;

  const binding::Binding& GetBinding() const { return binding; }
  const std::string& ID() const { return config.id; }
};

// The tool a mock worker offers when its configuration lists none.
std::vector<tool::Definition> DefaultMockDefinitions();

// JSON form of a mock configuration: "definitions", "enabled", and "fail" when set.
boost::json::value ToJSON(const MockConfig& mock);
// Reads that form as it is (an empty definition list stays empty).
core::Result<MockConfig> DecodeMockConfig(const boost::json::value& jv);

// Parses a worker URI; errors read "parse \"<uri>\": <cause>".
core::Result<boost::urls::url> ParseWorkerURI(std::string_view uri);

}  // namespace kestro::workers
