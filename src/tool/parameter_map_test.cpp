#include "tool/parameter_map.h"

#include <gtest/gtest.h>

namespace kestro::tool {
namespace {

TEST(ParameterMap, FillPlaceholdersReplacesAndTrimsChangedEntriesOnly) {
  ParameterMap m{{"path", "{{tenant}}/items "},
                 {"both", "{{tenant}}-{{tenant}}-{{user}}"},
                 {"plain", " keep me "},
                 {"other", " {{nope}} "}};
  m.FillPlaceholders({{"tenant", "acme"}, {"user", " bob "}});
  EXPECT_EQ(m.Items().at("path"), "acme/items");
  EXPECT_EQ(m.Items().at("both"), "acme-acme- bob");
  EXPECT_EQ(m.Items().at("plain"), " keep me ");
  EXPECT_EQ(m.Items().at("other"), " {{nope}} ");
}

TEST(ParameterMap, GetUnfilledPlaceholders) {
  ParameterMap m{{"a", "{{a}} and {{b}}"},
                 {"b", "x }} then {{y"},
                 {"c", "}} {{z}}"},
                 {"d", "plain"},
                 {"e", "{{ }}"}};
  EXPECT_EQ(m.GetUnfilledPlaceholders(), (std::vector<std::string>{"{{ }}", "{{a}}", "{{z}}"}));
  EXPECT_TRUE(ParameterMap{}.GetUnfilledPlaceholders().empty());
}

TEST(ParameterMap, JSONRoundTrip) {
  ParameterMap m{{"b", "x y&z"}, {"a", "1~2/é"}};
  EXPECT_EQ(m.ToJSON(), R"({"a":"1~2/é","b":"x y&z"})");
  EXPECT_EQ(boost::json::value_to<ParameterMap>(boost::json::parse(m.ToJSON())), m);
  EXPECT_THROW(boost::json::value_to<ParameterMap>(boost::json::parse(R"({"a":1})")),
               std::exception);
}

}  // namespace
}  // namespace kestro::tool
