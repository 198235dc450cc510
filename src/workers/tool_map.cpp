/*
 * Collects the tools of a list of workers and regroups them by tool key, keeping the input order
 * throughout.
 */
#include "workers/tool_map.h"

namespace kestro::workers {

core::Result<WorkerToolList> BuildWorkerToToolMap(
    const std::vector<std::shared_ptr<Worker>>& workers) {
  WorkerToolList out;
  out.reserve(workers.size());
  for (const auto& worker : workers) {
    KESTRO_ASSIGN_OR_RETURN(std::vector<tool::Definition> tools, worker->GetTools());
    out.emplace_back(worker, std::move(tools));
  }
  return out;
}

ToolWorkerMap ToToolWorkerMap(const WorkerToolList& list) {
  ToolWorkerMap out;
  for (const auto& [worker, tools] : list) {
    // The first use of a key creates its empty list. If workers A and B, in that order, offer the
    // same tool, its entry becomes [A, B].
    for (const tool::Definition& d : tools) out[d.GetName().Key()].push_back(worker);
  }
  return out;
}

std::vector<tool::Definition> AllDefinitions(const WorkerToolList& list) {
  std::vector<tool::Definition> out;
  for (const auto& [worker, tools] : list) out.insert(out.end(), tools.begin(), tools.end());
  return out;
}

}  // namespace kestro::workers
