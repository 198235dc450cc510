/*
 * Covers the root-key rules at three points: validation of the configured list, the warning about
 * short values, and the key store built from such a list. The first two are table-driven, with the
 * case name attached to failures. Errors are matched by sentinel, and by full message where the
 * wording or an added detail matters.
 */
#include "secure/config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log_capture.h"
#include "secure/key_store.h"

namespace kestro::secure {
namespace {

RootKeyConfig Key(std::string id, bool is_default, std::string value) {
  return RootKeyConfig{std::move(id), is_default, std::move(value)};
}

TEST(SecurityConfig, ValidateTable) {
  const std::string placeholder(kPlaceholderRootKeyValue);
  // The sentinel is held by pointer so that a null can stand for a valid configuration. The
  // development flag changes the outcome only for a placeholder value on the default key, so both
  // modes are tried with that same list.
  struct Case {
    const char* name;
    std::vector<RootKeyConfig> keys;
    bool development;
    const core::Sentinel* want;  // nullptr: valid
  } cases[] = {
      {"one default key", {Key("a", true, "secret")}, false, nullptr},
      {"rotation", {Key("old", false, "s1"), Key("new", true, "s2")}, false, nullptr},
      {"no keys", {}, false, &kErrNoRootKeys},
      {"blank value", {Key("a", true, " \t\n")}, false, &kErrInvalidKeyValue},
      {"blank non-default value",
       {Key("a", true, "x"), Key("b", false, "")},
       false,
       &kErrInvalidKeyValue},
      {"no default", {Key("a", false, "x"), Key("b", false, "y")}, false, &kErrNoDefaultKey},
      {"two defaults", {Key("a", true, "x"), Key("b", true, "y")}, false, &kErrMultipleDefaultKeys},
      {"placeholder default in production",
       {Key("a", true, placeholder)},
       false,
       &kErrDefaultKeyInProduction},
      {"placeholder default in development", {Key("a", true, placeholder)}, true, nullptr},
      {"placeholder non-default in production",
       {Key("a", false, placeholder), Key("b", true, "real")},
       false,
       nullptr},
      {"id with dollar", {Key("a$b", true, "x")}, false, &kErrInvalidKeyID},
      // The first failure wins: the blank value precedes the missing default.
      {"first failure wins", {Key("a", false, " ")}, false, &kErrInvalidKeyValue},
  };
  for (const auto& c : cases) {
    SecurityConfig config{c.keys, {}};
    auto st = config.Validate(c.development);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name << ": " << st.error().Message();
    }
  }
  // A default-constructed section has no keys and stops at the first check; its message is
  // compared in full because it names the config section to correct.
  SecurityConfig empty;
  EXPECT_EQ(empty.Validate(false).error().Message(),
            "no root keys are defined (config section: security.root_keys[])");
}

TEST(SecurityConfig, ShortRootKeysWarnByIdOnly) {
  // The two values sit on either side of kMinRootKeyBytes, whose comparison is strict: 31 bytes
  // warn, 32 do not.
  const std::string short_value = "0123456789abcdef0123456789abcde";  // 31 bytes
  const std::string long_value = short_value + "f";                   // 32 bytes
  struct Case {
    const char* name;
    std::vector<RootKeyConfig> keys;
    std::vector<std::string> want;  // the captured lines
  } cases[] = {
      {"32-byte key", {Key("k1", true, long_value)}, {}},
      {"31-byte key",
       {Key("k1", true, short_value)},
       {"WARN Root keys shorter than 32 bytes weaken encryption; use longer random values "
        "key_ids=k1 min_bytes=32"}},
      {"one line for every short key",
       {Key("old", false, "x"), Key("k1", true, long_value), Key("new", false, short_value)},
       {"WARN Root keys shorter than 32 bytes weaken encryption; use longer random values "
        "key_ids=old,new min_bytes=32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<core::testing::CaptureSink>(/*with_level=*/true);
    WarnAboutShortRootKeys(c.keys, core::Logger(sink));
    EXPECT_EQ(sink->Lines(), c.want);
    // Both long test values begin with these digits, so the check would catch even a partly logged
    // key; the warning may carry ids only.
    EXPECT_FALSE(sink->Contains("0123456789"));
  }
}

TEST(KeyStore, LooksUpKeysAndTheDefault) {
  // The id "old" appears twice to pin down how duplicates resolve, and the default sits between
  // the two so that neither the first nor the last position can pass for it.
  auto store = NewKeyStore(
      {Key("old", false, "v-old"), Key("new", true, "v-new"), Key("old", false, "v-old-2")});
  ASSERT_TRUE(store.ok()) << store.error().Message();
  EXPECT_EQ((*store)->GetCurrentKeyID(), "new");
  EXPECT_EQ((*store)->CurrentKey(), "v-new");
  EXPECT_EQ(*(*store)->GetKeyByID("old"), "v-old-2");  // a later entry replaces an earlier one
  auto missing = (*store)->GetKeyByID("gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kErrKeyNotFound));
  EXPECT_EQ(missing.error().Message(), "key not found");
}

TEST(KeyStore, RefusesBadLists) {
  EXPECT_TRUE(NewKeyStore({Key("a", false, "x")}).error().Is(kErrNoDefaultKey));
  EXPECT_TRUE(
      NewKeyStore({Key("a", true, "x"), Key("b", true, "y")}).error().Is(kErrMultipleDefaultKeys));
  // The blank value is on the second, non-default entry, so the ": b" at the end of the message
  // shows that the store names the faulty entry. The Is check holds as well, meaning the added
  // detail does not hide the sentinel from callers.
  auto blank = NewKeyStore({Key("a", true, "x"), Key("b", false, "  ")});
  ASSERT_FALSE(blank.ok());
  EXPECT_TRUE(blank.error().Is(kErrInvalidKeyValue));
  EXPECT_EQ(blank.error().Message(),
            "key value cannot be empty or whitespace (config section: security.root_keys[]): b");
}

}  // namespace
}  // namespace kestro::secure
