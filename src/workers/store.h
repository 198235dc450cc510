#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/caller_identity.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "httpclient/egress.h"
#include "secure/symmetric.h"
#include "storage/config.h"
#include "storage/db.h"
#include "workers/worker_config.h"

namespace kestro::workers {

// A worker configuration the store cannot keep.
inline constexpr core::Sentinel kErrInvalidConfig{"invalid config"};

// The stored workers of each tenant. Every operation is confined to the caller's tenant (with the
// empty project and account that a tenant binding implies); secrets are kept encrypted. The
// operations are awaited: the database store runs its blocking driver calls on the blocking pool
// (core::Blocking), so no I/O loop waits on the database.
class Store {
 public:
  virtual ~Store() = default;

  // Creates or rewrites the worker and its type-specific settings in one transaction.
  virtual core::Task<core::Result<ConfigBinding>> Upsert(const core::Context& ctx,
                                                         std::string_view director_id,
                                                         const WorkerConfig& config,
                                                         const binding::CallerIdentity& caller) = 0;
  // storage::kErrKeyNotFound when the tenant has no such worker.
  virtual core::Task<core::Result<ConfigBinding>> GetWorkerByID(
      const core::Context& ctx, std::string_view worker_id,
      const binding::CallerIdentity& caller) = 0;
  virtual core::Task<core::Result<std::vector<ConfigBinding>>> GetWorkersByTenantID(
      const core::Context& ctx, const binding::CallerIdentity& caller) = 0;
  virtual core::Task<core::Result<std::vector<ConfigBinding>>> ListWorkers(
      const core::Context& ctx, const binding::CallerIdentity& caller) = 0;
  // storage::kErrKeyNotFound when the tenant has no such worker.
  virtual core::Task<core::Status> DeleteWorker(const core::Context& ctx,
                                                std::string_view worker_id,
                                                const binding::CallerIdentity& caller) = 0;
  virtual core::Task<core::Result<std::int64_t>> WorkerCount(
      const core::Context& ctx, const binding::CallerIdentity& caller) = 0;

  // The addresses the workers read from here may be reached at: tenants wrote them, so the
  // managers over this store check them under this policy. None checks nothing. Set it before
  // the store is shared.
  void SetEgress(std::shared_ptr<const httpclient::EgressPolicy> egress) {
    egress_ = std::move(egress);
  }
  const std::shared_ptr<const httpclient::EgressPolicy>& Egress() const { return egress_; }

 private:
  std::shared_ptr<const httpclient::EgressPolicy> egress_;
};

// The store over an open database of either dialect; the store owns the database.
std::unique_ptr<Store> NewDatabaseStore(std::unique_ptr<storage::Database> db,
                                        std::shared_ptr<const secure::Symmetric> cipher,
                                        core::Logger logger);

// Opens its own connection to the SQLite database, or the PostgreSQL server, of the settings.
core::Result<std::unique_ptr<Store>> NewSQLiteStore(const storage::SQLiteSettings& settings,
                                                    std::shared_ptr<const secure::Symmetric> cipher,
                                                    core::Logger logger);
core::Result<std::unique_ptr<Store>> NewPostgresStore(
    const storage::PostgresSettings& settings, std::shared_ptr<const secure::Symmetric> cipher,
    core::Logger logger);
// The store of the configured dialect.
core::Result<std::unique_ptr<Store>> NewStore(const storage::Configurer& configurer,
                                              std::shared_ptr<const secure::Symmetric> cipher,
                                              core::Logger logger);

}  // namespace kestro::workers
