/*
 * Checks the slicing, clamping and JSON form of an offset page against a list of 26 integers.
 */
#include "api/pagination.h"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>
#include <numeric>

namespace kestro::api {
namespace {

TEST(OffsetPage, SlicesAndClamps) {
  // Each value equals its index, so the first item of a page shows the offset that was really
  // used.
  std::vector<int> list(26);
  std::iota(list.begin(), list.end(), 0);
  // A want_first of -1 marks an empty page, whose first item is not checked.
  struct Case {
    std::int64_t limit, offset;
    std::int64_t want_first, want_count;
  };
  const Case cases[] = {
      {25, 0, 0, 25}, {25, 25, 25, 1}, {25, 26, -1, 0},    {25, 30, -1, 0},
      {-3, 0, -1, 0}, {5, -2, 0, 5},   {1000, 10, 10, 16},
  };
  for (const auto& c : cases) {
    auto page = NewOffsetPageFromSlice(list, c.limit, c.offset);
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.offset));
    EXPECT_EQ(page.page_count, c.want_count);
    EXPECT_EQ(static_cast<std::int64_t>(page.items.size()), c.want_count);
    EXPECT_EQ(page.total_count, 26);
    if (c.want_count > 0) {
      EXPECT_EQ(page.items.front(), c.want_first);
    }
  }
  // An offset past the end is reported as given, not pulled back to 26.
  EXPECT_EQ(boost::json::value_from(NewOffsetPageFromSlice(list, 25, 30)),
            (boost::json::object{{"items", boost::json::array{}},
                                 {"limit", 25},
                                 {"offset", 30},
                                 {"page_count", 0},
                                 {"total_count", 26}}));
}

}  // namespace
}  // namespace kestro::api
