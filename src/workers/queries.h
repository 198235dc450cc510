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
  core::KSUID Ksuid;
  std::string TenantID;
  queries::OptText ProjectID;
  queries::OptText AccountID;
  std::string DirectorID;
  std::string WorkerID;
  bool Enabled = true;
  std::string ConfigType;
};

// Parameters of the three Create*WorkerConfig statements.
struct WorkerConfigParams {
  core::KSUID Ksuid;
  core::KSUID WorkerKsuid;
  std::string URI;
  std::int64_t Timeout = 0;
  std::int64_t Retry = 0;
  queries::OptText Secret;
};
using CreateHTTPWorkerConfigParams = WorkerConfigParams;
using CreateMCPWorkerConfigParams = WorkerConfigParams;
using CreateJTPWorkerConfigParams = WorkerConfigParams;

// Identifies one worker of a tenant, project and account.
struct WorkerKeyParams {
  std::string TenantID;
  std::string ProjectID;
  std::string AccountID;
  std::string WorkerID;
};
using DeleteWorkerParams = WorkerKeyParams;
using GetWorkerByIDParams = WorkerKeyParams;

// Result of DeleteWorker.
struct DeleteWorkerRow {
  core::KSUID Ksuid;
  std::string ConfigType;
};

// Parameters of WorkerCount.
struct WorkerCountParams {
  std::string TenantID;
  std::string ProjectID;
  std::string AccountID;
};

// A worker with the settings of the configuration table its ConfigType names.
struct WorkerDetailsRow {
  core::KSUID Ksuid;
  storage::TimePoint CreatedAt;
  storage::TimePoint UpdatedAt;
  std::string TenantID;
  queries::OptText ProjectID;
  queries::OptText AccountID;
  std::string DirectorID;
  std::string WorkerID;
  bool Enabled = true;
  std::string ConfigType;
  queries::OptText URI;
  queries::OptInt Timeout;
  queries::OptInt Retry;
  queries::OptText Secret;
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
