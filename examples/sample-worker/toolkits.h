#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tool/definition.h"
#include "tool/response.h"

namespace kestro::sample_worker {

// What a call carries besides its inputs, read from the request's "context".
struct CallContext {
  std::string_view user_id;
  std::string_view token;  // the user's access token; empty when none was supplied
  const boost::json::array* secrets = nullptr;

  // The value of the secret named `key`, or nullopt when the call did not supply it.
  std::optional<std::string_view> Secret(std::string_view key) const;
};

// The outcome of one tool run: a value, or a tool error.
struct ToolResult {
  boost::json::value value;
  std::optional<tool::ToolError> error;
  // How long the worker waits before it answers (a slow tool, for load tests); the wait holds
  // no thread.
  std::chrono::milliseconds delay{0};

  static ToolResult Value(boost::json::value v) { return {std::move(v), std::nullopt}; }
  static ToolResult Error(std::string message, std::string developer_message = {});
};

using ToolFunction = ToolResult (*)(const boost::json::object& inputs, const CallContext& ctx);

// Names of the requirements the sample tools declare.
inline constexpr std::string_view kPeekSecretKey = "SAMPLE_SECRET";
inline constexpr std::string_view kWhoAmIProvider = "github";
inline constexpr std::string_view kWhoAmIScope = "read:user";
// Profile.EchoToken needs a token from the provider configured under this name (any OAuth2
// service written out in the `auth` section), with this scope.
inline constexpr std::string_view kEchoTokenProvider = "loopback-oauth2";
inline constexpr std::string_view kEchoTokenScope = "read";

// The sample worker's tools: their definitions and their implementations. Built once, then
// read-only.
class Toolkits {
 public:
  // Offers the fixed toolkits plus `generated_tools` generated ones (Gen.Tool0001, ...).
  explicit Toolkits(int generated_tools = 0);

  const std::vector<tool::Definition>& Definitions() const { return definitions_; }
  // The implementation of toolkit.tool (case-insensitive), or nullptr.
  const ToolFunction* Find(std::string_view toolkit, std::string_view name) const;

 private:
  void Add(tool::Definition definition, ToolFunction function);

  std::vector<tool::Definition> definitions_;
  std::unordered_map<std::string, ToolFunction> functions_;  // lower-case "toolkit.tool"
};

// The name of the n-th generated tool (1-based), zero-padded to the width that `count` needs
// (at least four digits): 7 of 100 is "Tool0007".
std::string GeneratedToolName(int n, int count);

}  // namespace kestro::sample_worker
