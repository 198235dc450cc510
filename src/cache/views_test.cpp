/*
 * Runs the cache views against an in-memory store and pins the exact keys and JSON text they leave
 * there, since other engines read and write the same entries. Most tests write through a view,
 * read the raw text straight from the store and then read it back through the view. Entries from
 * elsewhere, broken ones included, are planted directly in the store under the view's key. Each
 * task is driven to its end by RunSync, so the steps of a test run strictly in order.
 */
#include "cache/views.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cache/errors.h"
#include "cache/memory_store.h"

namespace kestro::cache {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// SHA-256("kes_test"), written out so that a change of the key scheme shows.
constexpr unsigned char kDigestOfKesTest[32] = {
    0x2a, 0x19, 0x25, 0x92, 0x26, 0xa6, 0x16, 0x9c, 0xad, 0x30, 0xfe, 0x80, 0x48, 0xbc, 0x7d, 0x65,
    0x10, 0x7f, 0x52, 0x73, 0x77, 0x5b, 0x3f, 0xdd, 0x9b, 0xe5, 0x1e, 0x4b, 0xc9, 0x82, 0xea, 0x48};

// GoogleTest builds a new fixture for each test, so every test starts with its own store and no
// entries from another.
class ViewsTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> store_ =
      std::make_shared<MemoryStore>(MemoryStoreOptions{.sweep_interval = 24h});
  core::Context ctx_ = core::Context::Background();
  // The user id is left unset, so tests that use this caller as it is cover the absent case.
  IdentityRecord caller_{"cus_1", "ten_1", "prj_1", "acc_1", std::nullopt};

  // Reads past the views to show what is really stored. A fatal ASSERT needs a function returning
  // void, so a missing entry is recorded as a failure and an empty string is returned for the
  // caller's comparison.
  std::string Raw(const std::string& key) {
    auto r = core::RunSync(store_->Get(ctx_, key));
    EXPECT_TRUE(r.ok()) << "no entry under the expected key";
    return r.ok() ? *r : std::string();
  }
};

TEST_F(ViewsTest, KeyFormats) {
  // The length is given explicitly because the digest array has no terminating zero.
  EXPECT_EQ(APIKeyCache::Key("kes_test"),
            "APIKey:" + std::string(reinterpret_cast<const char*>(kDigestOfKesTest), 32));
  // Seven characters of prefix and 32 raw bytes make 39; a digest in hex would make it 71.
  EXPECT_EQ(APIKeyCache::Key("kes_test").size(), 7u + 32u);
  // The tenant hash: SHA-256 of the tenant id in lower-case hex; other identity parts do not
  // matter.
  EXPECT_EQ(TenantHash("ten_1"),
            "e060401a1bf56fb655c8e83dda1f9277cac673d6461cd2f8d213ea292e6541c9");
  EXPECT_EQ(TenantHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(WorkerCache::Key(caller_), "Worker:" + TenantHash("ten_1"));
  EXPECT_EQ(ToolRegistryCache::Key(caller_), "ToolRegistry:" + TenantHash("ten_1"));
  // Shares nothing but the tenant with caller_, so equal keys prove that the other parts are left
  // out.
  IdentityRecord same_tenant{"other", "ten_1", "other", "other", "user"};
  EXPECT_EQ(WorkerCache::Key(same_tenant), WorkerCache::Key(caller_));

  EXPECT_EQ(MakeKey(KeyKind::kMCPSession, "abc"), "MCPSession:abc");
  EXPECT_EQ(MakeKey(KeyKind::kPendingOAuthRequest, "st"), "PendingOAuthRequest:st");
  // A number without a kind still gets a printable name, which keeps messages built from it
  // readable.
  EXPECT_EQ(KindName(static_cast<KeyKind>(7)), "cacheKey(7)");
}

TEST_F(ViewsTest, APIKeyIdentityJsonAndRoundTrip) {
  APIKeyCache view(store_, 10s);
  ASSERT_TRUE(core::RunSync(view.Set(ctx_, "kes_test", caller_)).ok());
  // Compares the whole text, so the order and letter case of the names are pinned as well, and an
  // absent user must be written as null, not left out.
  EXPECT_EQ(Raw(APIKeyCache::Key("kes_test")),
            R"({"customer_id":"cus_1","tenant_id":"ten_1","project_id":"prj_1",)"
            R"("account_id":"acc_1","UserID":null})");
  auto got = core::RunSync(view.Get(ctx_, "kes_test"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, caller_);

  // The same round trip with the optional user id filled in.
  IdentityRecord with_user = caller_;
  with_user.user_id = "u@example.com";
  ASSERT_TRUE(core::RunSync(view.Set(ctx_, "kes_user", with_user)).ok());
  EXPECT_EQ(core::RunSync(view.Get(ctx_, "kes_user")).value(), with_user);
}

TEST_F(ViewsTest, APIKeyErrors) {
  APIKeyCache view(store_, 10s);
  EXPECT_TRUE(core::Is(core::RunSync(view.Set(ctx_, "", caller_)).error(), kErrInvalidAPIKey));
  EXPECT_TRUE(core::Is(core::RunSync(view.Get(ctx_, "")).error(), kErrInvalidAPIKey));
  // The store's own error must come through the view unchanged, since callers recognise a plain
  // miss by it.
  EXPECT_TRUE(core::Is(core::RunSync(view.Get(ctx_, "kes_unknown")).error(), kErrKeyNotFound));

  // Another engine's entry is read with any letter case; unknown keys are ignored; a broken
  // entry is an error (a miss for the caller), not a crash.
  ASSERT_TRUE(core::RunSync(store_->Set(ctx_, APIKeyCache::Key("kes_a"),
                                        R"({"Customer_ID":"c","TENANT_ID":"t","project_id":"p",)"
                                        R"("account_id":"a","userid":"u","extra":1})",
                                        10s))
                  .ok());
  EXPECT_EQ(core::RunSync(view.Get(ctx_, "kes_a")).value(),
            (IdentityRecord{"c", "t", "p", "a", "u"}));
  // Each text fails at a different step: the first is not JSON, the second is JSON but no object,
  // and the third is an object with a number where text belongs.
  for (const char* broken : {"not json", "[1]", R"({"tenant_id": 5})"}) {
    ASSERT_TRUE(core::RunSync(store_->Set(ctx_, APIKeyCache::Key("kes_b"), broken, 10s)).ok());
    auto r = core::RunSync(view.Get(ctx_, "kes_b"));
    ASSERT_FALSE(r.ok()) << broken;
    // A broken entry must stay distinguishable from an absent one.
    EXPECT_FALSE(core::Is(r.error(), kErrKeyNotFound)) << broken;
  }
}

// Marks entries on the way in and checks the mark on the way out, as secret encryption does.
class MarkingCodec : public WorkerEntryCodec {
 public:
  core::Result<json::value> ToCached(const json::value& entry) const override {
    // Works on a copy, as the entry is const. Entries must be objects with a text "secret",
    // because as_object and as_string throw on other types.
    json::object o = entry.as_object();
    o["secret"] = "enc:" + std::string(o["secret"].as_string());
    return o;
  }
  core::Result<json::value> FromCached(const json::value& entry) const override {
    json::object o = entry.as_object();
    std::string s(o["secret"].as_string());
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    if (s.rfind("enc:", 0) != 0)
      return core::Error("cannot decrypt " + std::string(o["id"].as_string()));
    // Drops the four characters of the mark: "enc:s1" becomes "s1".
    o["secret"] = s.substr(4);
    return o;
  }
};

TEST_F(ViewsTest, WorkerListPassesThroughTheCodec) {
  WorkerCache view(store_, 10s, std::make_shared<MarkingCodec>());
  json::value list = json::parse(R"([{"id":"w1","secret":"s1"},{"id":"w2","secret":"s2"}])");
  ASSERT_TRUE(core::RunSync(view.Set(ctx_, caller_, list)).ok());
  // The raw text must already carry the marks, which proves that the codec ran before the write
  // and not merely on the way back.
  EXPECT_EQ(Raw(WorkerCache::Key(caller_)),
            R"([{"id":"w1","secret":"enc:s1"},{"id":"w2","secret":"enc:s2"}])");
  auto got = core::RunSync(view.Get(ctx_, caller_));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(json::value(*got), list);

  // Every entry that fails to decode is reported, not just the first.
  ASSERT_TRUE(
      core::RunSync(store_->Set(ctx_, WorkerCache::Key(caller_),
                                R"([{"id":"w1","secret":"x"},{"id":"w2","secret":"enc:ok"},)"
                                R"({"id":"w3","secret":"y"}])",
                                10s))
          .ok());
  auto bad = core::RunSync(view.Get(ctx_, caller_));
  ASSERT_FALSE(bad.ok());
  // Messages come in list order, one per line. The second entry decodes, yet the call as a whole
  // still fails.
  EXPECT_EQ(bad.error().Message(), "cannot decrypt w1\ncannot decrypt w3");
}

TEST_F(ViewsTest, ListViewsRefuseAbsentListsAndMissingTenants) {
  // Without a codec the list is stored as given, so the refusals below come from the view alone.
  WorkerCache workers(store_, 10s, nullptr);
  ToolRegistryCache tools(store_, 10s);
  for (const char* absent : {"null", "{}", "\"x\""}) {
    EXPECT_TRUE(core::Is(core::RunSync(workers.Set(ctx_, caller_, json::parse(absent))).error(),
                         kErrInvalidValue));
    EXPECT_TRUE(core::Is(core::RunSync(tools.Set(ctx_, caller_, json::parse(absent))).error(),
                         kErrInvalidValue));
  }
  // Also shows that the refused writes above left nothing under the tenant's key.
  EXPECT_TRUE(core::Is(core::RunSync(tools.Get(ctx_, caller_)).error(), kErrKeyNotFound));

  json::value defs = json::parse(R"([{"name":"Search","toolkit":{"name":"Web"}}])");
  ASSERT_TRUE(core::RunSync(tools.Set(ctx_, caller_, defs)).ok());
  EXPECT_EQ(Raw(ToolRegistryCache::Key(caller_)), json::serialize(defs));
  EXPECT_EQ(json::value(core::RunSync(tools.Get(ctx_, caller_)).value()), defs);
  IdentityRecord other = caller_;
  // Changing the tenant alone leads to another key, so the first tenant's list must not be visible
  // here.
  other.tenant_id = "ten_2";
  EXPECT_TRUE(core::Is(core::RunSync(tools.Get(ctx_, other)).error(), kErrKeyNotFound));
}

TEST_F(ViewsTest, MCPSessionAndPendingOAuthJson) {
  MCPSessionCache sessions(store_, 4h);
  ASSERT_TRUE(core::RunSync(sessions.Set(ctx_, "0123abcd", {"0123abcd", true})).ok());
  // The key is spelled out instead of built with MakeKey, so a change to the prefix shows up here
  // too.
  EXPECT_EQ(Raw("MCPSession:0123abcd"), R"({"SessionID":"0123abcd","Initialized":true})");
  EXPECT_EQ(core::RunSync(sessions.Get(ctx_, "0123abcd")).value(),
            (MCPSessionInfo{"0123abcd", true}));
  EXPECT_TRUE(core::Is(core::RunSync(sessions.Get(ctx_, "nope")).error(), kErrKeyNotFound));

  PendingOAuthRequestCache pending(store_, 10min);
  // The 250 milliseconds must appear as ".25" in the stored text, with the trailing zero dropped,
  // and still compare equal after being read back.
  PendingOAuthRequest req{"ms_2abc",
                          std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} +
                              std::chrono::hours{3} + std::chrono::milliseconds{250},
                          "verifier", "eyJhIjoxfQ=="};
  ASSERT_TRUE(core::RunSync(pending.Set(ctx_, "state1", req)).ok());
  EXPECT_EQ(Raw("PendingOAuthRequest:state1"),
            R"({"ServerID":"ms_2abc","ExpiresAt":"2026-12-15T03:00:00.25Z",)"
            R"("PKCECodeVerifier":"verifier","RequestBase64":"eyJhIjoxfQ=="})");
  EXPECT_EQ(core::RunSync(pending.Get(ctx_, "state1")).value(), req);
}

TEST(RFC3339, ParseAndFormat) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / 12 / 15} + hours{3};
  // The offsets lead back to the same instant: 05:30 at +02:30 is 03:00 UTC, and 22:00 at -05:00
  // is 03:00 UTC on the next day. The last case uses lower-case separators. The nanosecond case
  // compiles only where system_clock ticks at least that finely.
  struct Case {
    const char* text;
    system_clock::time_point want;
  } cases[] = {
      {"2026-12-15T03:00:00Z", base},
      {"2026-12-15T03:00:00.123456789Z", base + nanoseconds{123456789}},
      {"2026-12-15T05:30:00+02:30", base},
      {"2026-12-14T22:00:00-05:00", base},
      {"2026-12-15t03:00:00.5z", base + milliseconds{500}},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // In order: empty text, no time, no offset, a day that does not exist, hour 24, a point without
  // digits and a stray character after the offset.
  for (const char* bad :
       {"", "2026-12-15", "2026-12-15T03:00:00", "2026-02-30T00:00:00Z", "2026-12-15T24:00:00Z",
        "2026-12-15T03:00:00.Z", "2026-12-15T03:00:00Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
  EXPECT_EQ(FormatRFC3339(base), "2026-12-15T03:00:00Z");
  // One microsecond needs six digits, so the leading zeros must be kept, while the whole second
  // above gets no fraction at all.
  EXPECT_EQ(FormatRFC3339(base + microseconds{1}), "2026-12-15T03:00:00.000001Z");
}

}  // namespace
}  // namespace kestro::cache
