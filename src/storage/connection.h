#pragma once

#include <memory>

#include "core/result.h"
#include "storage/config.h"
#include "storage/db.h"

namespace kestro::storage {

// Opens the database that `configurer` names: an SQLite handle on its connection string or a
// PostgreSQL pool. Every store opens its own.
core::Result<std::unique_ptr<Database>> NewConnection(const Configurer& configurer);

}  // namespace kestro::storage
