#pragma once

#include <optional>

#include "config/config.h"
#include "core/result.h"
#include "storage/config.h"

namespace kestro::engine {

// The start-up database check: SQLite when the `sqlite` or `in_memory` section is present,
// otherwise PostgreSQL when `postgres` is, otherwise nothing. Migrates when `migrate` is set.
core::Status CheckDatabase(const config::Config& cfg, bool migrate);

// The configured database, chosen by the same preference; none without a storage section.
std::optional<storage::Configurer> StorageSettings(const config::Config& cfg);

}  // namespace kestro::engine
