#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.h"
#include "core/result.h"
#include "storage/db.h"

namespace kestro::queries {

// Reads typed columns of one row by column name, whatever the driver's stored form (SQLite
// keeps booleans as integers and times as text; CHAR(27) identifiers become KSUIDs). The first
// failure is kept and reported by Err(); later reads then give default values.
class RowReader {
 public:
  RowReader(const storage::ResultSet& rs, std::size_t row);

  std::string Text(std::string_view column);
  std::optional<std::string> OptText(std::string_view column);
  std::int64_t Int(std::string_view column);
  std::optional<std::int64_t> OptInt(std::string_view column);
  bool Bool(std::string_view column);
  std::optional<bool> OptBool(std::string_view column);
  storage::TimePoint Time(std::string_view column);
  std::optional<storage::TimePoint> OptTime(std::string_view column);
  core::KSUID Ksuid(std::string_view column);
  std::optional<core::KSUID> OptKsuid(std::string_view column);

  core::Status Err() const { return err_; }

 private:
  // The column's value, or nullptr after recording an error.
  const storage::Value* Get(std::string_view column);
  void Fail(std::string_view column, std::string_view what);

  const storage::ResultSet& rs_;
  std::size_t row_;
  core::Status err_;
};

}  // namespace kestro::queries
