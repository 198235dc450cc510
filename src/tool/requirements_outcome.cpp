/*
 * Chooses the single error to report for a batch of outcomes: the first failing outcome decides,
 * and its item errors come in key order because items is a std::map.
 */
#include "tool/requirements_outcome.h"

#include "tool/errors.h"

namespace kestro::tool {

std::optional<core::Error> ItemsRequirementOutcome::FirstError() const {
  if (success) return std::nullopt;
  for (const auto& [key, item] : items) {
    if (item.err) return item.err;
  }
  return std::nullopt;
}

std::optional<core::Error> FirstError(const RequirementsOutcomes& outcomes) {
  for (const auto& outcome : outcomes) {
    if (outcome.success) continue;
    if (outcome.err) return outcome.err;
    if (outcome.authorization.err) return outcome.authorization.err;
    if (auto err = outcome.secrets.FirstError()) return err;
    if (auto err = outcome.metadata.FirstError()) return err;
    // Reached when an outcome failed without recording a reason, so a failure is never reported as
    // success.
    return core::Error(kErrRequirementsNotMet);
  }
  return std::nullopt;
}

}  // namespace kestro::tool
