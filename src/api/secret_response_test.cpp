/*
 * Runs SecretResponse over a table of cases: one for an absent secret, two for owners that rule
 * out editing, and three for how length and the view flags decide the hint and the value. Answers
 * are compared as serialized text, so the order in which members are inserted counts as well as
 * their values.
 */
#include "api/secret_response.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>

namespace kestro::api {
namespace {

namespace json = boost::json;

TEST(SecretResponse, MasksBySecretAndBindings) {
  const binding::Binding st = binding::StaticBinding();
  const binding::Binding tenant = binding::TenantBinding("t1");
  const binding::Binding project = binding::ProjectBinding("p1");
  struct Case {
    std::string name;
    std::string secret;
    binding::Binding preferred;
    binding::Binding actual;
    SecretView view;
    std::string want;
  };
  // The first case sets both view flags to show that an empty secret overrides them; the static
  // and less granular cases set `editable` and still expect false.
  const Case cases[] = {
      {"empty secret",
       "",
       tenant,
       tenant,
       {.editable = true, .show_plain_text = true},
       R"({"binding":"","editable":false,"exists":false})"},
      {"static preferred",
       "abcdef",
       st,
       st,
       {.editable = true},
       R"({"binding":"static","editable":false,"exists":true})"},
      {"less granular owner",
       "abcdef",
       project,
       tenant,
       {.editable = true},
       R"({"binding":"tenant","editable":false,"exists":true})"},
      {"own secret shows hint",
       "abcdef",
       tenant,
       tenant,
       {.editable = true},
       R"({"binding":"tenant","editable":true,"exists":true,"hint":"cdef"})"},
      {"short secret has no hint",
       "abc",
       tenant,
       tenant,
       {.editable = false},
       R"({"binding":"tenant","editable":false,"exists":true})"},
      {"plain text when asked",
       "abcd",
       tenant,
       tenant,
       {.editable = true, .show_plain_text = true},
       R"({"binding":"tenant","editable":true,"exists":true,"hint":"abcd","value":"abcd"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::serialize(SecretResponse(c.secret, c.preferred, c.actual, c.view)), c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace kestro::api
