#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace kestro::tool {

// Whether a call's authorization requirement was met.
struct AuthorizationRequirementOutcome {
  bool success = false;
  std::optional<core::Error> err;
};

// What became of one required secret or metadata key.
struct RequirementItemOutcome {
  std::string key;
  std::optional<core::Error> err;
};

// What became of a list of required keys (secrets or metadata).
struct ItemsRequirementOutcome {
  std::map<std::string, RequirementItemOutcome> items;
  bool success = false;

  // The first item error (by key), or none when the outcome succeeded or no item holds one.
  std::optional<core::Error> FirstError() const;
};

using SecretsRequirementOutcome = ItemsRequirementOutcome;
using MetadataRequirementOutcome = ItemsRequirementOutcome;

// What became of one call's requirements.
struct RequirementsOutcome {
  bool success = false;
  std::optional<core::Error> err;
  AuthorizationRequirementOutcome authorization;
  SecretsRequirementOutcome secrets;
  MetadataRequirementOutcome metadata;
};

// One outcome per call, in call order.
using RequirementsOutcomes = std::vector<RequirementsOutcome>;

// The error to report for unmet requirements: the first unsuccessful outcome's own error, else its
// authorization error, else a secret item error, else a metadata item error, else
// kErrRequirementsNotMet. None when every outcome succeeded.
std::optional<core::Error> FirstError(const RequirementsOutcomes& outcomes);

}  // namespace kestro::tool
