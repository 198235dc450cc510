#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/ids.h"
#include "core/result.h"
#include "queries/runner.h"
#include "queries/statement.h"
#include "storage/db.h"

// The statements of workers and their HTTP, MCP and JTP configurations (worker and its
// configuration tables): their parameter and row records and the typed methods that run them.
namespace kestro::workers {

// ---- worker and its configurations

// Parameters of UpsertWorker.
struct UpsertWorkerParams {
  core::KSUID ksuid;
  std::string tenant_id;
  queries::OptText project_id;
  queries::OptText account_id;
  std::string director_id;
  std::string worker_id;
  bool enabled = true;
  std::string config_type;
};

// Parameters of the three Create*WorkerConfig statements.
struct WorkerConfigParams {
  core::KSUID ksuid;
  core::KSUID worker_ksuid;
  std::string uri;
  std::int64_t timeout = 0;
  std::int64_t retry = 0;
  queries::OptText secret;
};
using CreateHTTPWorkerConfigParams = WorkerConfigParams;
using CreateMCPWorkerConfigParams = WorkerConfigParams;
using CreateJTPWorkerConfigParams = WorkerConfigParams;

// Identifies one worker of a tenant, project and account.
struct WorkerKeyParams {
  std::string tenant_id;
  std::string project_id;
  std::string account_id;
  std::string worker_id;
};
using DeleteWorkerParams = WorkerKeyParams;
using GetWorkerByIDParams = WorkerKeyParams;

// Result of DeleteWorker.
struct DeleteWorkerRow {
  core::KSUID ksuid;
  std::string config_type;
};

// Parameters of WorkerCount.
struct WorkerCountParams {
  std::string tenant_id;
  std::string project_id;
  std::string account_id;
};

// A worker with the settings of the configuration table its ConfigType names.
struct WorkerDetailsRow {
  core::KSUID ksuid;
  storage::TimePoint created_at;
  storage::TimePoint updated_at;
  std::string tenant_id;
  queries::OptText project_id;
  queries::OptText account_id;
  std::string director_id;
  std::string worker_id;
  bool enabled = true;
  std::string config_type;
  queries::OptText uri;
  queries::OptInt timeout;
  queries::OptInt retry;
  queries::OptText secret;
};
using GetWorkerByIDRow = WorkerDetailsRow;
using GetWorkersByTenantIDRow = WorkerDetailsRow;

// The typed statements over one handle (a database or a transaction); the handle's dialect picks
// the text. A `:one` statement without a row gives storage::kErrKeyNotFound; other errors come
// from the handle unchanged. Holds no state besides the handle.
class WorkerQueries {
 public:
  explicit WorkerQueries(storage::Handle& db) : run_(db) {}

  // A query set on `tx`, for the task that owns the transaction.
  WorkerQueries WithTx(storage::Tx& tx) const { return WorkerQueries(tx); }

  storage::Dialect dialect() const { return run_.dialect(); }

  // The statements run here, one row each.
  static std::span<const queries::Statement> Statements();

  // ---- worker and its configurations
  core::Result<core::KSUID> UpsertWorker(const core::Context& ctx, const UpsertWorkerParams& p);
  core::Status CreateHTTPWorkerConfig(const core::Context& ctx,
                                      const CreateHTTPWorkerConfigParams& p);
  core::Status CreateMCPWorkerConfig(const core::Context& ctx,
                                     const CreateMCPWorkerConfigParams& p);
  core::Status CreateJTPWorkerConfig(const core::Context& ctx,
                                     const CreateJTPWorkerConfigParams& p);
  core::Result<DeleteWorkerRow> DeleteWorker(const core::Context& ctx, const DeleteWorkerParams& p);
  core::Result<std::int64_t> WorkerCount(const core::Context& ctx, const WorkerCountParams& p);
  core::Result<GetWorkerByIDRow> GetWorkerByID(const core::Context& ctx,
                                               const GetWorkerByIDParams& p);
  core::Result<std::vector<GetWorkersByTenantIDRow>> GetWorkersByTenantID(
      const core::Context& ctx, std::string_view tenant_id);

 private:
  queries::Runner run_;
};

}  // namespace kestro::workers
