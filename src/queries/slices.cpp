/*
 * Expands list parameters into flat placeholders in a single left-to-right scan of the SQL. Quoted
 * text and comments are copied whole, so a question mark inside them takes no parameter; each real
 * placeholder goes to a helper that consumes the next parameter and writes to both output text and
 * output parameters. The two outputs must grow in step, because values are matched to placeholders
 * by position.
 */
#include "queries/slices.h"

#include <algorithm>
#include <string>
#include <variant>

namespace kestro::queries {

namespace {

constexpr std::string_view kSliceOpen = "/*SLICE:";

using TextList = std::vector<std::string>;

bool IsList(const storage::Value& v) { return std::holds_alternative<TextList>(v); }

}  // namespace

core::Result<ExpandedStatement> ExpandSlices(std::string_view sql,
                                             std::span<const storage::Value> params) {
  ExpandedStatement out;
  out.sql.reserve(sql.size());
  out.params.reserve(params.size());
  std::size_t next = 0;  // index of the parameter the next placeholder takes

  auto take = [&](bool slice, std::string_view name) -> core::Status {
    if (next >= params.size()) {
      return core::Error("statement has more placeholders than the " +
                         std::to_string(params.size()) + " parameters given");
    }
    const storage::Value& v = params[next++];
    if (!slice) {
      if (IsList(v)) {
        // The index has already advanced, so the number reported counts from 1.
        return core::Error("list parameter " + std::to_string(next) + " outside a slice marker");
      }
      out.sql.push_back('?');
      out.params.push_back(v);
      return core::Ok();
    }
    if (!IsList(v)) {
      return core::Error("slice " + std::string(name) + " needs a list parameter");
    }
    const auto& list = std::get<TextList>(v);
    if (list.empty()) {
      out.sql.append("NULL");
      return core::Ok();
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out.sql.append(", ");
      out.sql.push_back('?');
      out.params.emplace_back(list[i]);
    }
    return core::Ok();
  };

  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // Quoted text or identifier; a doubled quote stands for itself.
      std::size_t end = i + 1;
      while (end < sql.size()) {
        if (sql[end] == c) {
          if (end + 1 < sql.size() && sql[end + 1] == c) {
            end += 2;
            continue;
          }
          break;
        }
        ++end;
      }
      // Steps past the closing quote; the cap covers an unterminated quote, where the scan has
      // already reached the end of the text.
      end = std::min(end + 1, sql.size());
      out.sql.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '-' && sql.substr(i).starts_with("--")) {
      std::size_t end = sql.find('\n', i);
      end = end == std::string_view::npos ? sql.size() : end;
      out.sql.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '/' && sql.substr(i).starts_with("/*")) {
      std::size_t close = sql.find("*/", i + 2);
      std::size_t end = close == std::string_view::npos ? sql.size() : close + 2;
      std::string_view comment = sql.substr(i, end - i);
      // The question mark must follow the marker directly; otherwise the marker is copied as an
      // ordinary comment. An unterminated comment ends at the text's end and fails the bounds
      // check.
      if (comment.starts_with(kSliceOpen) && end < sql.size() && sql[end] == '?') {
        std::string_view name = comment.substr(kSliceOpen.size(),
                                               comment.size() - kSliceOpen.size() - 2);
        KESTRO_RETURN_IF_ERROR(take(true, name));
        i = end + 1;
      } else {
        out.sql.append(comment);
        i = end;
      }
    } else if (c == '?') {
      KESTRO_RETURN_IF_ERROR(take(false, {}));
      ++i;
    } else {
      out.sql.push_back(c);
      ++i;
    }
  }
  // Catches surplus parameters; a shortage has already failed inside the helper.
  if (next != params.size()) {
    return core::Error("statement has " + std::to_string(next) + " placeholders but " +
                       std::to_string(params.size()) + " parameters were given");
  }
  return out;
}

}  // namespace kestro::queries
