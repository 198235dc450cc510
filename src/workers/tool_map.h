#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.h"
#include "tool/definition.h"
#include "tool/registry.h"
#include "workers/worker.h"

namespace kestro::workers {

// Each worker with its validated definitions, in the order of the workers given.
using WorkerToolList =
    std::vector<std::pair<std::shared_ptr<Worker>, std::vector<tool::Definition>>>;

// The workers offering each tool, under the tool's lower-cased full name (version "0" when the
// definition has none). The first worker of a list is the one a call is sent to.
using ToolWorkerMap = std::unordered_map<std::string, std::vector<std::shared_ptr<Worker>>>;

// The caller's tools as one call sees them: the registry that population reads and the
// tool-to-worker map that execution reads, built from one read of the caller's worker list so
// that both agree. Immutable; shared by the calls that hold it.
struct ToolSnapshot {
  std::shared_ptr<const tool::Registry> registry;
  std::shared_ptr<const ToolWorkerMap> workers;
};

// GetTools of every worker; the first validation error ends it.
core::Result<WorkerToolList> BuildWorkerToToolMap(
    const std::vector<std::shared_ptr<Worker>>& workers);

// Inverts a worker-to-tools list: workers offering the same tool and version share one list.
ToolWorkerMap ToToolWorkerMap(const WorkerToolList& list);

// Every worker's definitions, concatenated in list order.
std::vector<tool::Definition> AllDefinitions(const WorkerToolList& list);

}  // namespace kestro::workers
