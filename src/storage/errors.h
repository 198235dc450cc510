#pragma once

#include <string>

#include "core/error.h"
#include "core/result.h"
#include "storage/db.h"

namespace kestro::storage {

// The codes of an SQLite failure, carried by the errors of the SQLite handles.
struct SQLiteErrorInfo : core::ErrorPayload {
  int code = 0;           // primary result code (19 is a constraint violation)
  int extended_code = 0;  // extended result code (2067 is a unique constraint)
};

// The server's SQLSTATE of a PostgreSQL failure, carried by the errors of the PostgreSQL handles.
struct PostgresErrorInfo : core::ErrorPayload {
  std::string sqlstate;  // for example "23505" for a unique violation
};

// Turns a duplicate key (unique index or primary key) into kErrKeyAlreadyExists and a missing row
// (kErrNoRows) into kErrKeyNotFound; every other error passes unchanged.
core::Error TranslateSQLError(Dialect dialect, const core::Error& err);
core::Error TranslateSQLiteError(const core::Error& err);
core::Error TranslatePostgresError(const core::Error& err);

// The same for a Status or a Result: success passes unchanged.
inline core::Status TranslateSQLError(Dialect dialect, const core::Status& status) {
  if (status.ok()) return status;
  return TranslateSQLError(dialect, status.error());
}
template <typename T>
core::Result<T> TranslateSQLError(Dialect dialect, core::Result<T> result) {
  if (result.ok()) return result;
  return TranslateSQLError(dialect, result.error());
}

}  // namespace kestro::storage
