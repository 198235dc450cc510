#pragma once

#include "core/error.h"

namespace kestro::tool {

// Fixed errors of the tool vocabulary; callers test for them with core::Is.
inline constexpr core::Sentinel kErrToolDefinitionNotFound{"tool definition not found"};
inline constexpr core::Sentinel kErrToolVersionNotFound{"tool version not found"};
inline constexpr core::Sentinel kErrInvalidToolName{"invalid tool name"};
inline constexpr core::Sentinel kErrInvalidToolkitName{"invalid toolkit name"};
inline constexpr core::Sentinel kErrInvalidToolkitVersion{"invalid toolkit version"};
inline constexpr core::Sentinel kErrInvalidFunctionName{"invalid function name"};
inline constexpr core::Sentinel kErrRequirementsNotMet{"tool requirements not met"};

}  // namespace kestro::tool
