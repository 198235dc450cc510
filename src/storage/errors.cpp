#include "storage/errors.h"

namespace kestro::storage {
namespace {

constexpr int kSQLiteConstraint = 19;
constexpr int kSQLiteConstraintUnique = 2067;
constexpr int kSQLiteConstraintPrimaryKey = 1555;
constexpr const char* kPostgresUniqueViolation = "23505";

}  // namespace

core::Error TranslateSQLiteError(const core::Error& err) {
  if (err.Is(kErrNoRows)) return core::Error(kErrKeyNotFound);
  if (const auto* info = err.As<SQLiteErrorInfo>()) {
    // A duplicate primary key is as much a duplicate key as a unique index violation, and
    // PostgreSQL reports both alike.
    if (info->code == kSQLiteConstraint && (info->extended_code == kSQLiteConstraintUnique ||
                                            info->extended_code == kSQLiteConstraintPrimaryKey)) {
      return core::Error(kErrKeyAlreadyExists);
    }
  }
  return err;
}

core::Error TranslatePostgresError(const core::Error& err) {
  if (err.Is(kErrNoRows)) return core::Error(kErrKeyNotFound);
  if (const auto* info = err.As<PostgresErrorInfo>()) {
    if (info->sqlstate == kPostgresUniqueViolation) return core::Error(kErrKeyAlreadyExists);
  }
  return err;
}

core::Error TranslateSQLError(Dialect dialect, const core::Error& err) {
  return dialect == Dialect::kSQLite ? TranslateSQLiteError(err) : TranslatePostgresError(err);
}

}  // namespace kestro::storage
