#pragma once

#include <array>
#include <boost/json.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "tool/lazy.h"
#include "tool/name.h"

namespace kestro::tool {

// Value types of a parameter ("val_type" and "inner_val_type").
inline constexpr std::string_view kValTypeString = "string";
inline constexpr std::string_view kValTypeInteger = "integer";
inline constexpr std::string_view kValTypeNumber = "number";
inline constexpr std::string_view kValTypeBoolean = "boolean";
inline constexpr std::string_view kValTypeArray = "array";
inline constexpr std::string_view kValTypeJSON = "json";

// The type of a parameter or of a tool's output value.
struct ValueSchema {
  std::string val_type;
  std::string inner_val_type;            // element type of an "array"; empty when none
  std::vector<std::string> enum_values;  // allowed values as text; empty when any value is allowed

  friend bool operator==(const ValueSchema&, const ValueSchema&) = default;
};

// One input of a tool.
struct Parameter {
  std::string name;
  bool required = false;
  std::string description;
  tool::ValueSchema value_schema;
  bool inferrable = false;

  friend bool operator==(const Parameter&, const Parameter&) = default;
};

// The toolkit a definition belongs to.
struct ToolkitDefinition {
  std::string name;
  std::string description;
  std::string version;

  friend bool operator==(const ToolkitDefinition&, const ToolkitDefinition&) = default;
};

// A tool's inputs.
struct ToolInput {
  std::vector<Parameter> parameters;

  friend bool operator==(const ToolInput&, const ToolInput&) = default;
};

// What a tool answers with.
struct ToolOutput {
  std::vector<std::string> available_modes;
  std::string description;
  std::optional<tool::ValueSchema> value_schema;

  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

// The OAuth2 part of an authorization requirement.
struct OAuth2Requirement {
  std::vector<std::string> scopes;

  friend bool operator==(const OAuth2Requirement&, const OAuth2Requirement&) = default;
};

// The user authorization a tool needs: a provider named by id or provider id.
struct AuthorizationRequirement {
  std::string id;
  std::string provider_id;
  std::string provider_type;
  std::optional<OAuth2Requirement> oauth2;

  friend bool operator==(const AuthorizationRequirement&,
                         const AuthorizationRequirement&) = default;
};

// A stored secret a tool needs, by key.
struct SecretRequirement {
  std::string key;

  friend bool operator==(const SecretRequirement&, const SecretRequirement&) = default;
};

// A metadata value a tool needs, by key.
struct MetadataRequirement {
  std::string key;

  friend bool operator==(const MetadataRequirement&, const MetadataRequirement&) = default;
};

// What must be supplied with a call of a tool.
struct Requirements {
  std::optional<AuthorizationRequirement> authorization;
  std::vector<SecretRequirement> secrets;
  std::vector<MetadataRequirement> metadata;

  friend bool operator==(const Requirements&, const Requirements&) = default;
};

// Metadata keys a definition may ask for.
inline constexpr std::string_view kMetadataKeyClientID = "client_id";
inline constexpr std::string_view kMetadataKeyCoordinatorURL = "coordinator_url";

// Whether the metadata key's value needs an authorized user; nullopt for an unknown key.
std::optional<bool> MetadataKeyNeedsAuthorization(std::string_view key);

// The JSON forms in which the API publishes a definition: its own record and the
// function-calling shapes of two model vendors.
enum class PublishedForm { kRecord, kOpenAI, kAnthropic };
inline constexpr std::size_t kPublishedForms = 3;

// The description of one tool as workers deliver it and the API prints it.
struct Definition {
  std::string tool_name;
  std::string description;
  ToolkitDefinition toolkit;
  ToolInput input;
  std::optional<ToolOutput> output;
  std::optional<tool::Requirements> requirements;

  // The definition's name: toolkit name, tool name and toolkit version as written.
  Name GetName() const;
  // The full written form of GetName() ("fully_qualified_name").
  std::string FullyQualifiedName() const;
  bool HasRequirements() const;
  bool HasAuthorizationRequirement() const;

  // Derived texts, computed on first use and then kept with the definition, so that listing a
  // registry's tools again costs no rendering. Only for a definition that no longer changes (as a
  // registry holds them): a kept text is not recomputed when a field changes. A copy starts
  // without them, and they take no part in comparisons.
  //
  // GetName().Key(), the lower-cased full name that listings sort by.
  const std::string& SortKey() const;
  // The JSON text of `form` as `render()` writes it.
  template <typename F>
  const std::string& PublishedText(PublishedForm form, F&& render) const {
    return published_[static_cast<std::size_t>(form)].Get(std::forward<F>(render));
  }

  friend bool operator==(const Definition&, const Definition&) = default;

 private:
  Lazy<std::string> sort_key_;
  std::array<Lazy<std::string>, kPublishedForms> published_;
};

// Decodes one definition or a JSON array of them; errors name the member of the wrong kind.
core::Result<Definition> DecodeDefinition(const boost::json::value& jv);
core::Result<std::vector<Definition>> DecodeDefinitions(const boost::json::value& jv);
// Parses and decodes a JSON array of definitions (a worker's tool list).
core::Result<std::vector<Definition>> ParseDefinitions(std::string_view text);

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ValueSchema& v);
ValueSchema tag_invoke(boost::json::value_to_tag<ValueSchema>, const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Parameter& v);
Parameter tag_invoke(boost::json::value_to_tag<Parameter>, const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Requirements& v);
Requirements tag_invoke(boost::json::value_to_tag<Requirements>, const boost::json::value& jv);
// Writes every key of the definition, then "fully_qualified_name".
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Definition& v);
Definition tag_invoke(boost::json::value_to_tag<Definition>, const boost::json::value& jv);

}  // namespace kestro::tool
