/*
 * Takes a statement's kind from the last word of its header line, compared exactly, so a trailing
 * blank or carriage return gives nullopt.
 */
#include "queries/statement.h"

namespace kestro::queries {

std::optional<StatementKind> ParseStatementKind(std::string_view text) {
  constexpr std::string_view kPrefix = "-- name: ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  // Without a newline, find gives npos and the whole text is the header.
  std::string_view header = text.substr(0, text.find('\n'));
  auto blank = header.rfind(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view kind = header.substr(blank + 1);
  if (kind == ":one") return StatementKind::kOne;
  if (kind == ":many") return StatementKind::kMany;
  if (kind == ":exec") return StatementKind::kExec;
  if (kind == ":execrows") return StatementKind::kExecRows;
  return std::nullopt;
}

}  // namespace kestro::queries
