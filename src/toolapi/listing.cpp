#include "toolapi/listing.h"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cstdint>

#include "api/errors.h"
#include "core/json_text.h"
#include "tool/formats.h"

namespace kestro::toolapi {

namespace {

using tool::kFormatJTP;

// Success for a known format; the endpoints' answer for any other.
core::Status CheckFormat(std::string_view format) {
  core::Status known = tool::CheckFormat(format);
  if (!known.ok()) return FormatAnswer(known.error());
  return known;
}

void AppendNumber(std::string& out, std::int64_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof(digits), n).ptr;
  out.append(digits, end);
}

// The extra formats as they appear in "formatted_schema": each once, where it is first named.
struct ExtraFormat {
  std::string_view format;
  std::string key;  // the format as a JSON string
};

}  // namespace

core::Result<std::string> ToolsPageText(const DefinitionPage& page, std::string_view format,
                                        const std::vector<std::string>& extra) {
  if (format == kFormatJTP && extra.empty()) {
    // Only lists offer this format, so its texts are not kept with the definitions.
    boost::json::array items;
    items.reserve(page.items.size());
    for (const auto& def : page.items) items.emplace_back(JTPTool(*def));
    return core::SerializeJSON(boost::json::object{{"items", std::move(items)},
                                                   {"limit", page.limit},
                                                   {"offset", page.offset},
                                                   {"page_count", page.page_count},
                                                   {"total_count", page.total_count}});
  }
  KESTRO_RETURN_IF_ERROR(CheckFormat(format));
  std::vector<ExtraFormat> extras;
  for (const auto& f : extra) {
    if (std::none_of(extras.begin(), extras.end(), [&](const auto& e) { return e.format == f; })) {
      extras.push_back(ExtraFormat{f, boost::json::serialize(boost::json::string_view(f))});
    }
  }
  // An extra format is only read when a tool is rendered in it: an empty page never fails.
  if (!page.items.empty()) {
    for (const auto& e : extras) KESTRO_RETURN_IF_ERROR(CheckFormat(e.format));
  }

  // Every text first, so that the body is written once into a buffer of its final size.
  const std::size_t per_item = 1 + extras.size();
  std::vector<std::string_view> texts;
  texts.reserve(page.items.size() * per_item);
  std::size_t size = 128;
  for (const auto& def : page.items) {
    KESTRO_ASSIGN_OR_RETURN(std::string_view record, FormattedToolText(*def, format));
    texts.push_back(record);
    size += record.size() + 1;
    for (const auto& e : extras) {
      KESTRO_ASSIGN_OR_RETURN(std::string_view text, FormattedToolText(*def, e.format));
      texts.push_back(text);
      size += text.size() + e.key.size() + 24;
    }
  }

  std::string out;
  out.reserve(size);
  out.append(R"({"items":[)");
  for (std::size_t i = 0; i < texts.size(); i += per_item) {
    if (i != 0) out.push_back(',');
    const std::string_view record = texts[i];
    if (extras.empty()) {
      out.append(record);
      continue;
    }
    // The record is a JSON object: "formatted_schema" becomes its last member.
    out.append(record.substr(0, record.size() - 1));
    if (record.size() > 2) out.push_back(',');
    out.append(R"("formatted_schema":{)");
    for (std::size_t j = 0; j < extras.size(); ++j) {
      if (j != 0) out.push_back(',');
      out.append(extras[j].key).push_back(':');
      out.append(texts[i + 1 + j]);
    }
    out.append("}}");
  }
  out.append(R"(],"limit":)");
  AppendNumber(out, page.limit);
  out.append(R"(,"offset":)");
  AppendNumber(out, page.offset);
  out.append(R"(,"page_count":)");
  AppendNumber(out, page.page_count);
  out.append(R"(,"total_count":)");
  AppendNumber(out, page.total_count);
  out.push_back('}');
  return out;
}

core::Error FormatAnswer(core::Error err) {
  if (err.Is(tool::kErrInvalidFormat)) {
    return api::Error(400, "malformed_request", std::string(tool::kErrInvalidFormat.text))
        .ToError();
  }
  return err;
}

}  // namespace kestro::toolapi
