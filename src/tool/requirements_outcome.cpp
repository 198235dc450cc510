#include "tool/requirements_outcome.h"

#include "tool/errors.h"

namespace kestro::tool {

std::optional<core::Error> ItemsRequirementOutcome::FirstError() const {
  if (Success) return std::nullopt;
  for (const auto& [key, item] : Items) {
    if (item.Err) return item.Err;
  }
  return std::nullopt;
}

std::optional<core::Error> FirstError(const RequirementsOutcomes& outcomes) {
  for (const auto& outcome : outcomes) {
    if (outcome.Success) continue;
    if (outcome.Err) return outcome.Err;
    if (outcome.Authorization.Err) return outcome.Authorization.Err;
    if (auto err = outcome.Secrets.FirstError()) return err;
    if (auto err = outcome.Metadata.FirstError()) return err;
    return core::Error(kErrRequirementsNotMet);
  }
  return std::nullopt;
}

}  // namespace kestro::tool
