#pragma once

#include "config/config.h"
#include "core/result.h"

namespace kestro::engine {

// The start-up database check: SQLite when the `sqlite` or `in_memory` section is present,
// otherwise PostgreSQL when `postgres` is, otherwise nothing. Migrates when `migrate` is set.
core::Status CheckDatabase(const config::Config& cfg, bool migrate);

}  // namespace kestro::engine
