/*
 * Maps the execution enums to their API names and integers back to a status, by linear search
 * through one constant table per enum. A table is therefore the full list of known values: an
 * enumerator without a row prints as "unknown", and its number is not converted back.
 */
#include "tool/execution.h"

#include <array>
#include <utility>

namespace kestro::tool {

namespace {

constexpr std::array<std::pair<ExecutionType, std::string_view>, 2> kTypes{{
    {ExecutionType::kImmediate, "immediate"},
    {ExecutionType::kScheduled, "scheduled"},
}};

constexpr std::array<std::pair<ExecutionStatus, std::string_view>, 5> kStatuses{{
    {ExecutionStatus::kPending, "pending"},
    {ExecutionStatus::kInProgress, "in_progress"},
    {ExecutionStatus::kPendingRetry, "pending_retry"},
    {ExecutionStatus::kFailed, "failed"},
    {ExecutionStatus::kSuccess, "success"},
}};

template <typename E, std::size_t N>
std::string_view NameOf(const std::array<std::pair<E, std::string_view>, N>& table, E e) {
  for (const auto& [v, name] : table) {
    if (v == e) return name;
  }
  return "unknown";
}

template <typename E, std::size_t N>
std::optional<E> ByInt(const std::array<std::pair<E, std::string_view>, N>& table, int value) {
  // Compares the enumerator's number, not the row's position: 100 gives kSuccess from the fifth
  // row, while 4 gives nullopt.
  for (const auto& [v, n] : table) {
    if (static_cast<int>(v) == value) return v;
  }
  return std::nullopt;
}

}  // namespace

std::string_view ToString(ExecutionType t) { return NameOf(kTypes, t); }

std::string_view ToString(ExecutionStatus s) { return NameOf(kStatuses, s); }
std::optional<ExecutionStatus> ExecutionStatusFromInt(int value) { return ByInt(kStatuses, value); }

}  // namespace kestro::tool
