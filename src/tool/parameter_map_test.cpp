/*
 * Checks that a map is written in key order, not insertion order, reads back equal, and throws on
 * a value that is a number.
 */
#include "tool/parameter_map.h"

#include <gtest/gtest.h>

namespace kestro::tool {
namespace {

TEST(ParameterMap, JSONRoundTrip) {
  ParameterMap m{{"b", "x y&z"}, {"a", "1~2/é"}};
  EXPECT_EQ(m.ToJSON(), R"({"a":"1~2/é","b":"x y&z"})");
  EXPECT_EQ(boost::json::value_to<ParameterMap>(boost::json::parse(m.ToJSON())), m);
  EXPECT_THROW(boost::json::value_to<ParameterMap>(boost::json::parse(R"({"a":1})")),
               std::exception);
}

}  // namespace
}  // namespace kestro::tool
