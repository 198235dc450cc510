/*
 * Checks configured root keys before use: Validate returns the first broken rule as an error,
 * while the length check only logs a warning and lets startup go on.
 */
#include "secure/config.h"

#include <cctype>

#include "core/strings.h"

namespace kestro::secure {

bool IsBlank(std::string_view s) { return core::Trim(s).empty(); }

void WarnAboutShortRootKeys(const std::vector<RootKeyConfig>& keys, const core::Logger& log) {
  std::string ids;
  for (const auto& key : keys) {
    if (key.value.size() >= kMinRootKeyBytes) continue;
    if (!ids.empty()) ids += ",";
    ids += key.id;
  }
  if (ids.empty()) return;
  log.Warn("Root keys shorter than 32 bytes weaken encryption; use longer random values",
           {{"key_ids", ids}, {"min_bytes", kMinRootKeyBytes}});
}

core::Status SecurityConfig::Validate(bool development) const {
  if (root_keys.empty()) return kErrNoRootKeys;
  // Defaults are counted across the whole list and judged after the loop, so a fault in any single
  // entry is reported ahead of a missing or repeated default. A lone default key with a blank
  // value yields kErrInvalidKeyValue.
  int defaults = 0;
  for (const auto& key : root_keys) {
    if (IsBlank(key.value)) return kErrInvalidKeyValue;
    // Encrypted values are "$"-separated; such an id would make every value unreadable.
    if (key.id.find('$') != std::string::npos) {
      return core::Error::WithDetail(kErrInvalidKeyID, key.id);
    }
    if (key.is_default && !development && key.value == kPlaceholderRootKeyValue) {
      return kErrDefaultKeyInProduction;
    }
    if (key.is_default) ++defaults;
  }
  if (defaults == 0) return kErrNoDefaultKey;
  if (defaults > 1) return kErrMultipleDefaultKeys;
  return core::Ok();
}

}  // namespace kestro::secure
