#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <cstdint>
#include <vector>

namespace kestro::api {

// One page of a list answer.
template <typename T>
struct OffsetPage {
  std::vector<T> items;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  std::int64_t page_count = 0;   // items on this page
  std::int64_t total_count = 0;  // items in the whole list

  friend void tag_invoke(boost::json::value_from_tag, boost::json::value& out,
                         const OffsetPage& page) {
    boost::json::array items;
    for (const auto& item : page.items) items.push_back(boost::json::value_from(item));
    out = boost::json::object{{"items", std::move(items)},
                              {"limit", page.limit},
                              {"offset", page.offset},
                              {"page_count", page.page_count},
                              {"total_count", page.total_count}};
  }
};

// The page of `list` at `offset` with at most `limit` items; negative values count as 0 and an
// offset at or past the end gives an empty page.
template <typename T>
OffsetPage<T> NewOffsetPageFromSlice(const std::vector<T>& list, std::int64_t limit,
                                     std::int64_t offset) {
  OffsetPage<T> page;
  page.limit = limit < 0 ? 0 : limit;
  page.offset = offset < 0 ? 0 : offset;
  const auto total = static_cast<std::int64_t>(list.size());
  page.total_count = total;
  if (page.offset < total) {
    const std::int64_t end = page.limit > total - page.offset ? total : page.offset + page.limit;
    page.items.assign(list.begin() + page.offset, list.begin() + end);
  }
  page.page_count = static_cast<std::int64_t>(page.items.size());
  return page;
}

}  // namespace kestro::api
