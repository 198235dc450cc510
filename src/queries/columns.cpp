/*
 * Reads typed values out of one row of a result set by column name. Every reader finds its cell
 * through Get, converts it with the storage helpers and reports trouble through Fail. The first
 * failure sticks: later reads return empty or default values without looking at the row, so a
 * caller can read all its columns and check the error once at the end.
 */
#include "queries/columns.h"

#include <chrono>
#include <variant>

namespace kestro::queries {

namespace {

using storage::TimePoint;
using storage::Value;

std::optional<std::string> ToText(const Value& v) { return storage::AsText(v); }
std::optional<std::int64_t> ToInt(const Value& v) { return storage::AsInt(v); }
std::optional<bool> ToBool(const Value& v) { return storage::AsBool(v); }
std::optional<TimePoint> ToTime(const Value& v) { return storage::AsTime(v); }

}  // namespace

RowReader::RowReader(const storage::ResultSet& rs, std::size_t row) : rs_(rs), row_(row) {}

void RowReader::Fail(std::string_view column, std::string_view what) {
  // Keeps the first failure, since later ones would hide the cause.
  if (!err_.ok()) return;
  err_ = core::Error("column " + std::string(column) + ": " + std::string(what));
}

// Returns the cell of the first column with exactly this name. A null pointer means that an error
// is recorded, now or earlier; an SQL NULL is a valid pointer to a monostate.
const Value* RowReader::Get(std::string_view column) {
  if (!err_.ok()) return nullptr;
  for (std::size_t i = 0; i < rs_.columns.size(); ++i) {
    if (rs_.columns[i] == column) {
      // A row index past the end, or a row shorter than the column list, leaves the loop and is
      // reported as a missing column.
      if (row_ >= rs_.rows.size() || i >= rs_.rows[row_].size()) break;
      return &rs_.rows[row_][i];
    }
  }
  Fail(column, "missing from the result");
  return nullptr;
}

// NULL gives nullopt without an error, while a value that Convert rejects gives nullopt with one,
// such as "column n: not an integer". `what` must be a string literal, because it is joined to
// "not " at compile time.
#define KESTRO_QUERIES_READ_OPT(Name, Type, Convert, what)            \
  std::optional<Type> RowReader::Name(std::string_view column) {      \
    const Value* v = Get(column);                                     \
    if (v == nullptr || std::holds_alternative<std::monostate>(*v)) { \
      return std::nullopt;                                            \
    }                                                                 \
    auto out = Convert(*v);                                           \
    if (!out) Fail(column, "not " what);                              \
    return out;                                                       \
  }

// Tests for NULL before calling the optional reader, whose nullopt alone would not tell NULL from
// a failed conversion. On failure the result is Type{}, such as 0 or false, which is meaningful
// only after checking the error.
#define KESTRO_QUERIES_READ(Name, OptName, Type, what) \
  Type RowReader::Name(std::string_view column) {      \
    const Value* v = Get(column);                      \
    if (v == nullptr) return Type{};                   \
    if (std::holds_alternative<std::monostate>(*v)) {  \
      Fail(column, "unexpected NULL");                 \
      return Type{};                                   \
    }                                                  \
    auto out = OptName(column);                        \
    return out ? *out : Type{};                        \
  }

KESTRO_QUERIES_READ_OPT(OptText, std::string, ToText, "text")
KESTRO_QUERIES_READ_OPT(OptInt, std::int64_t, ToInt, "an integer")
KESTRO_QUERIES_READ_OPT(OptBool, bool, ToBool, "a boolean")
KESTRO_QUERIES_READ_OPT(OptTime, TimePoint, ToTime, "a timestamp")
KESTRO_QUERIES_READ(Text, OptText, std::string, "text")
KESTRO_QUERIES_READ(Int, OptInt, std::int64_t, "an integer")
KESTRO_QUERIES_READ(Bool, OptBool, bool, "a boolean")
KESTRO_QUERIES_READ(Time, OptTime, TimePoint, "a timestamp")

#undef KESTRO_QUERIES_READ
#undef KESTRO_QUERIES_READ_OPT

std::optional<core::KSUID> RowReader::OptKsuid(std::string_view column) {
  // nullopt covers both NULL and an error that OptText has already recorded, so nothing is added
  // here.
  auto text = OptText(column);
  if (!text) return std::nullopt;
  // CHAR(27) pads shorter texts with blanks; a KSUID fills the column, so blanks are not part of
  // it.
  std::string_view s = *text;
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  auto id = core::KSUID::Parse(s);
  if (!id.ok()) {
    // Puts the column name in front of the parser's own message.
    Fail(column, id.error().Message());
    return std::nullopt;
  }
  return *id;
}

core::KSUID RowReader::Ksuid(std::string_view column) {
  const Value* v = Get(column);
  if (v == nullptr) return {};
  if (std::holds_alternative<std::monostate>(*v)) {
    Fail(column, "unexpected NULL");
    return {};
  }
  // Goes through OptKsuid so that blank padding is stripped here too; a failed parse yields a
  // default KSUID with the error recorded.
  auto out = OptKsuid(column);
  return out ? *out : core::KSUID{};
}

}  // namespace kestro::queries
