#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/result.h"

namespace kestro::storage {

inline constexpr core::Sentinel kErrMultipleStorageConfigured{
    "only one storage configuration must be configured at a time"};

// The SQLite record of the storage section.
struct SQLiteSettings {
  // A file path, a "file:" URI (driver options start with "_"), or ":memory:".
  std::string connection_string;
};

// The PostgreSQL record of the storage section.
struct PostgresSettings {
  std::string user;
  std::string password;
  std::string host;
  int port = 5432;
  std::string db;
  std::string sslmode;

  // "postgres://user:password@host:port/db?sslmode=..." with every part percent-encoded, so that
  // reserved characters in a password or a name cannot change what the URL says.
  std::string ConnectionString() const;

  // The reverse of ConnectionString, for URLs of that shape (tests and tools use it).
  static core::Result<PostgresSettings> FromURL(std::string_view url);
};

// The chosen storage: the SQLite or the PostgreSQL record.
using Configurer = std::variant<SQLiteSettings, PostgresSettings>;

// The storage section of the configuration file: at most one member may be present.
struct Config {
  std::optional<SQLiteSettings> in_memory;
  std::optional<SQLiteSettings> sqlite;
  std::optional<PostgresSettings> postgres;

  // The chosen record; absent when nothing is configured; kErrMultipleStorageConfigured when
  // more than one member is present.
  core::Result<std::optional<Configurer>> GetValidConfig() const;
  // True when any member is present.
  bool HasValidConfig() const;
};

}  // namespace kestro::storage
