#pragma once

#include <optional>
#include <string_view>

namespace kestro::tool {

// How a tool execution was asked for; the numbers are stored.
enum class ExecutionType : int {
  kImmediate = 0,
  kScheduled = 1,
};

// Where a tool execution stands; the numbers are stored.
enum class ExecutionStatus : int {
  kPending = 0,
  kInProgress = 1,
  kPendingRetry = 2,
  kFailed = 3,
  kSuccess = 100,
};

// API names: "immediate", "scheduled".
std::string_view ToString(ExecutionType t);

// API names: "pending", "in_progress", "pending_retry", "failed", "success".
std::string_view ToString(ExecutionStatus s);
std::optional<ExecutionStatus> ExecutionStatusFromInt(int value);

}  // namespace kestro::tool
