// The keys file: created once with the admin key's digest only, reopened without a new key,
// refused (and left alone) when it cannot be read as keys.

#include "localcoord/key_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "config/test_util.h"
#include "core/context.h"
#include "core/task.h"
#include "localcoord/coordinator.h"
#include "secure/digest.h"

namespace kestro::localcoord {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A file that cannot be opened and a file with no bytes both come back as an empty string, so a
// caller that must tell them apart needs another check.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gives 0 when the path cannot be examined, which matches none of the modes expected below. The
// mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with 0600
// also fails when one of those is set.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

Options OptionsFor(std::string keys_file) {
  Options o;
  o.keys_file = std::move(keys_file);
  return o;
}

TEST(KeyStore, FirstOpenCreatesOneAdminKeyAndKeepsOnlyItsDigest) {
  config::testing::ScratchDir dir;
  // The directories do not exist yet: they are made private on the way.
  std::string path = dir.path() + "/data/kestro/coordinator-keys.json";

  // Open writes its first-start notice to the stream it is given, so the test can read the key
  // from there; the store itself keeps no copy of the text.
  std::ostringstream first_out;
  auto first = Open(OptionsFor(path), core::DefaultLogger(), first_out);
  ASSERT_TRUE(first.ok()) << first.error().Message();

  std::string printed = first_out.str();
  const std::string kLead = "Local coordinator admin API key (shown once): ";
  // Searching backwards from position 0 can match just at the start, which makes this a prefix
  // test. It is an ASSERT because the cutting below counts from the end of the lead.
  ASSERT_EQ(printed.rfind(kLead, 0), 0u) << printed;
  // The key is what stands between the lead and the first line break, so the length is the
  // position of the break less the length of the lead.
  std::string key = printed.substr(kLead.size(), printed.find('\n') - kLead.size());
  EXPECT_THAT(key, MatchesRegex("kes_[0-9a-f]{64}"));
  std::string rest = printed.substr(printed.find('\n') + 1);
  EXPECT_THAT(rest, HasSubstr(path));
  EXPECT_THAT(rest, HasSubstr("SHA-256"));
  EXPECT_THAT(rest, HasSubstr("delete that file"));
  // The key stands on the first line alone; the explanation after it must not repeat it.
  EXPECT_THAT(rest, Not(HasSubstr(key)));

  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir.path() + "/data/kestro"), 0700u);
  EXPECT_EQ(Mode(dir.path() + "/data"), 0700u);
  std::string stored = ReadAll(path);
  EXPECT_THAT(stored, Not(HasSubstr(key)));
  // Dropping the four characters of "kes_" also catches a file that holds the rest of the key
  // without its prefix.
  EXPECT_THAT(stored, Not(HasSubstr(key.substr(4))));
  // The digest is taken over the whole key text, prefix included.
  EXPECT_THAT(stored, HasSubstr(secure::Sha256Hex(key)));

  auto admin = (*first)->keys().Find(key);
  ASSERT_TRUE(admin.has_value());
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(admin->identity, (binding::CallerIdentity{"local", "local", "local", "local", {}}));
  EXPECT_TRUE(admin->Permits("read") && admin->Permits("update") && admin->Permits("admin"));
  // Lookup goes by the digest of the whole text, so a key with one character appended finds
  // nothing.
  EXPECT_FALSE((*first)->keys().Find(key + "x").has_value());

  // A key added later is stored beside it and survives a reopen, which creates nothing.
  auto reader =
      (*first)->AddKey({"cus_1", "ten_1", "prj_1", "acc_1", "user@example.com"}, {"read"});
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  EXPECT_NE(*reader, key);
  EXPECT_THAT(ReadAll(path), Not(HasSubstr(*reader)));

  // The first coordinator is still alive here, so the second one can know the added key just from
  // the file, which AddKey must have written before it returned.
  std::ostringstream second_out;
  auto second = Open(OptionsFor(path), core::DefaultLogger(), second_out);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second_out.str(), "");
  EXPECT_TRUE((*second)->keys().Find(key).has_value());
  auto found = (*second)->keys().Find(*reader);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->identity,
            (binding::CallerIdentity{"cus_1", "ten_1", "prj_1", "acc_1", "user@example.com"}));
  EXPECT_TRUE(found->Permits("read"));
  EXPECT_FALSE(found->Permits("update"));
  EXPECT_FALSE(found->Permits("admin"));
  // Adding a key replaced the file, so the mode is checked again: the replacement must be as
  // private as the first file.
  EXPECT_EQ(Mode(path), 0600u);
}

// A well-formed file with an empty list counts as a first start, not as a corrupt file, so it is
// rewritten with a new key.
TEST(KeyStore, EmptyKeyListGetsAnAdminKey) {
  config::testing::ScratchDir dir;
  std::string path = dir.Write("keys.json", R"({"version":1,"keys":[]})");
  std::ostringstream out;
  auto opened = Open(OptionsFor(path), core::DefaultLogger(), out);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_THAT(out.str(), HasSubstr("(shown once): kes_"));
  // This compares exact text: a change in the order of the permissions or in the spacing of the
  // written JSON breaks it.
  EXPECT_THAT(ReadAll(path), HasSubstr("\"permissions\":[\"read\",\"update\",\"admin\"]"));
}

// Files written before installation administrators existed: the first-start key (the local
// identity, allowed to update) keeps administering the installation; no other key gains it, and
// a current file is taken as written.
TEST(KeyStore, AVersionOneFileKeepsItsFirstStartKeyAnAdministrator) {
  // Builds one stored record, using `who` for all four identity fields. It leaves out the id and
  // the creation time, and the cases below still expect the file to open, so a record must load
  // without them.
  auto entry = [](std::string_view key, std::string_view who, std::string_view permissions) {
    return "{\"sha256\":\"" + secure::Sha256Hex(key) + "\",\"customer_id\":\"" + std::string(who) +
           "\",\"tenant_id\":\"" + std::string(who) + "\",\"project_id\":\"" + std::string(who) +
           "\",\"account_id\":\"" + std::string(who) +
           "\",\"permissions\":" + std::string(permissions) + "}";
  };
  // Each of the last two keys misses one condition for the upgrade: "kes_reader" is local but may
  // not update, and "kes_tenant" may update but is not local.
  const std::string keys = entry("kes_first", "local", R"(["read","update"])") + "," +
                           entry("kes_reader", "local", R"(["read"])") + "," +
                           entry("kes_tenant", "t9", R"(["read","update"])");
  struct Case {
    const char* name;
    int version;
    const char* key;
    bool admin;
  } cases[] = {
      {"first-start key of version 1", 1, "kes_first", true},
      {"local reader of version 1", 1, "kes_reader", false},
      {"tenant key of version 1", 1, "kes_tenant", false},
      {"local key of version 2 without it", 2, "kes_first", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::testing::ScratchDir dir;
    std::string path = dir.Write(
        "keys.json", "{\"version\":" + std::to_string(c.version) + ",\"keys\":[" + keys + "]}");
    std::ostringstream out;
    auto opened = Open(OptionsFor(path), core::DefaultLogger(), out);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    // The list is not empty, so no key is created and nothing is printed, even when none of its
    // keys is an administrator.
    EXPECT_EQ(out.str(), "");
    auto found = (*opened)->keys().Find(c.key);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->Permits("admin"), c.admin);
    // The coordinator's own check must agree with the stored record. A refusal is a successful
    // result holding false, not an error, hence the ok() test before the value is compared.
    auto asked =
        core::RunSync((*opened)->CheckPermission(core::Context::Background(), c.key, "admin"));
    ASSERT_TRUE(asked.ok()) << asked.error().Message();
    EXPECT_EQ(*asked, c.admin);
  }
}

TEST(KeyStore, UnreadableFileIsRefusedAndLeftAlone) {
  // 64 lower-case hex digits have the shape of a SHA-256 digest, so the cases using it get past
  // the digest check and fail on the later field they are about.
  const std::string kDigest(64, 'a');
  const std::string kIdentity =
      R"("customer_id":"c","tenant_id":"t","project_id":"p","account_id":"a")";
  // `reason` is a fragment of the expected message. The cases with a bad record give no version
  // and still expect the complaint about keys[0], so a missing version must not be refused first.
  struct Case {
    const char* name;
    std::string content;
    const char* reason;
  } cases[] = {
      {"empty file", "", "not JSON"},
      {"not json", "kes_0123", "not JSON"},
      {"not an object", "[]", "not a JSON object"},
      {"keys missing", "{}", "\"keys\" is not a list"},
      {"future version", R"({"version":3,"keys":[]})", "unsupported version"},
      {"digest too short", R"({"keys":[{"sha256":"abc",)" + kIdentity + R"(,"permissions":[]}]})",
       "keys[0]: \"sha256\""},
      {"digest in capitals",
       R"({"keys":[{"sha256":")" + std::string(64, 'A') + "\"," + kIdentity +
           R"(,"permissions":[]}]})",
       "keys[0]: \"sha256\""},
      {"empty tenant",
       R"({"keys":[{"sha256":")" + kDigest +
           R"(","customer_id":"c","tenant_id":"","project_id":"p","account_id":"a",)"
           R"("permissions":[]}]})",
       "keys[0]: tenant_id is empty"},
      {"unknown permission",
       R"({"keys":[{"sha256":")" + kDigest + "\"," + kIdentity + R"(,"permissions":["owner"]}]})",
       "keys[0]: unknown permission \"owner\""},
      {"permission not text",
       R"({"keys":[{"sha256":")" + kDigest + "\"," + kIdentity + R"(,"permissions":[1]}]})",
       "keys[0]: \"permissions\" holds a value that is not a string"},
  };
  for (const auto& c : cases) {
    config::testing::ScratchDir dir;
    std::string path = dir.Write("keys.json", c.content);
    std::ostringstream out;
    auto opened = Open(OptionsFor(path), core::DefaultLogger(), out);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_TRUE(core::Is(opened.error(), kErrCorruptKeysFile)) << c.name;
    EXPECT_THAT(opened.error().Message(), HasSubstr("'" + path + "'")) << c.name;
    EXPECT_THAT(opened.error().Message(), HasSubstr(c.reason)) << c.name;
    // The content must be unchanged byte for byte: replacing a damaged file would lose the digests
    // of keys still in use.
    EXPECT_EQ(ReadAll(path), c.content) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
  }
}

TEST(KeyStore, DefaultPlaceFollowsTheDataDirectory) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // The values are copied before the first setenv, which may invalidate the pointers getenv
  // returned. Afterwards the pointers serve just to tell whether a variable was set at all.
  std::string saved_xdg = xdg != nullptr ? xdg : "";
  std::string saved_home = home != nullptr ? home : "";

  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  ::setenv("HOME", "/home/ada", 1);
  // HOME is set as well, so this also shows that XDG_DATA_HOME takes precedence.
  EXPECT_EQ(*DefaultKeysFile(), "/srv/data/kestro/coordinator-keys.json");
  ::setenv("XDG_DATA_HOME", "", 1);
  // An empty XDG_DATA_HOME counts as unset and falls back to HOME.
  EXPECT_EQ(*DefaultKeysFile(), "/home/ada/.local/share/kestro/coordinator-keys.json");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With neither variable there is no place to derive, and the result is an error, not a relative
  // path.
  EXPECT_FALSE(DefaultKeysFile().ok());

  // The environment is shared by the whole process, so later tests need it put back. A variable
  // that was unset at the start is already unset here and needs nothing.
  if (xdg != nullptr) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  if (home != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace kestro::localcoord
