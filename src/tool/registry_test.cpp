/*
 * Checks how a registry built from a list of tool definitions answers lookups. Names match without
 * regard to case, versions match exactly, and the first definition given for a name becomes its
 * default. Each test builds its own registry with Def and tells definitions apart by their
 * descriptions.
 */
#include "tool/registry.h"

#include <gtest/gtest.h>

#include "tool/errors.h"

namespace kestro::tool {
namespace {

// Takes the toolkit first, whereas Name is built with the tool first, so the two argument orders
// are swapped throughout these tests.
Definition Def(std::string toolkit, std::string tool, std::string version,
               std::string description = "") {
  Definition d;
  d.tool_name = std::move(tool);
  d.description = std::move(description);
  d.toolkit.name = std::move(toolkit);
  d.toolkit.version = std::move(version);
  return d;
}

TEST(Registry, FirstDefinitionIsDefaultVersion) {
  Registry r = NewRegistry({Def("kit", "tool", "1", "first"), Def("Kit", "Tool", "2", "second")});

  auto dflt = r.Get(Name{"TOOL", "KIT", ""});
  ASSERT_TRUE(dflt.ok());
  EXPECT_EQ((*dflt)->description, "first");

  auto v2 = r.Get(Name{"tool", "kit", "2"});
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ((*v2)->description, "second");

  // Version "0" asks for the default just as an empty version does; no definition here carries
  // "0".
  auto v0 = r.Get(Name{"tool", "kit", "0"});
  ASSERT_TRUE(v0.ok());
  EXPECT_EQ((*v0)->description, "first");

  auto v3 = r.Get(Name{"Tool", "Kit", "3"});
  ASSERT_FALSE(v3.ok());
  // The message holds the lower-cased name, although the lookup used "Tool" and "Kit".
  EXPECT_EQ(v3.error().Message(), "tool version not found: kit.tool@3");
  EXPECT_TRUE(v3.error().Is(kErrToolVersionNotFound));
}

TEST(Registry, LaterSameVersionReplacesButDefaultStays) {
  Registry r = NewRegistry({Def("kit", "tool", "1", "a"), Def("kit", "tool", "1", "b")});
  EXPECT_EQ((*r.Get(Name{"tool", "kit", "1"}))->description, "b");
  EXPECT_EQ((*r.Get(Name{"tool", "kit", ""}))->description, "a");
}

TEST(Registry, VersionsAreComparedExactly) {
  Registry r = NewRegistry({Def("kit", "tool", "V1")});
  EXPECT_TRUE(r.Get(Name{"tool", "kit", "V1"}).ok());
  EXPECT_TRUE(r.Get(Name{"tool", "kit", "v1"}).error().Is(kErrToolVersionNotFound));
}

TEST(Registry, UnversionedDefinitionIsFoundWithoutVersion) {
  Registry r = NewRegistry({Def("kit", "tool", "")});
  EXPECT_TRUE(r.Get(Name{"tool", "kit", ""}).ok());
  EXPECT_TRUE(r.Get(Name{"tool", "kit", "0"}).ok());
}

TEST(Registry, UnknownNameIsNotFound) {
  Registry r = NewRegistry({Def("kit", "tool", "1")});
  // The last two names catch keys joined carelessly: "too" + "lkit" spells the same as "tool" +
  // "kit", and "kit.too" + "l" the same as "kit.tool".
  for (const Name& n : {Name{"other", "kit", ""}, Name{"tool", "kit2", "1"},
                        Name{"too", "lkit", ""}, Name{"l", "kit.too", ""}}) {
    auto got = r.Get(n);
    ASSERT_FALSE(got.ok()) << n.String();
    EXPECT_EQ(got.error().Message(), "tool definition not found");
    EXPECT_TRUE(got.error().Is(kErrToolDefinitionNotFound));
  }
  EXPECT_TRUE(Registry().Get(Name{"tool", "kit", ""}).error().Is(kErrToolDefinitionNotFound));
}

TEST(Registry, DefaultDefinitionsOnePerNameByLowerCasedKey) {
  // "B" sorts before "a" as written, after it in lower case.
  Registry r = NewRegistry({Def("a", "x", "1", "a1"), Def("A", "X", "2", "a2"),
                            Def("B", "y", "", "b"), Def("a", "Y", "1", "ay")});
  // The second pass checks that repeating the call gives the same list in the same order.
  for (int call = 0; call < 2; ++call) {
    std::vector<std::string> descriptions;
    for (const auto& d : r.GetDefaultToolDefinitions()) descriptions.push_back(d->description);
    EXPECT_EQ(descriptions, (std::vector<std::string>{"a1", "ay", "b"})) << "call " << call;
  }
  // Size counts names, not definitions: the four definitions share the names a.x, a.y and b.y.
  EXPECT_EQ(r.Size(), 3u);
}

}  // namespace
}  // namespace kestro::tool
