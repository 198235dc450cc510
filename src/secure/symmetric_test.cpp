#include "secure/symmetric.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/log_capture.h"
#include "secure/base64.h"

namespace kestro::secure {
namespace {

constexpr std::string_view kRootValue = "ROOT-KEY-MATERIAL-1";
constexpr std::string_view kPlaintext = "tok-SECRET-PLAINTEXT";

using CaptureSink = core::testing::CaptureSink;

struct Fixture {
  explicit Fixture(std::vector<RootKeyConfig> keys = {{"k1", true, std::string(kRootValue)}})
      : sink(std::make_shared<CaptureSink>()),
        cipher(std::shared_ptr<const KeyStore>(NewKeyStore(keys).value()), core::Logger(sink)) {}
  std::shared_ptr<CaptureSink> sink;
  Symmetric cipher;
};

std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('$', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  out.push_back(text.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "$" : "") + fields[i];
  return out;
}

TEST(Symmetric, RoundTripWithFreshSaltAndNonce) {
  Fixture f;
  auto a = f.cipher.Encrypt(kPlaintext);
  auto b = f.cipher.Encrypt(kPlaintext);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->key_id, "k1");
  EXPECT_NE(a->text, b->text);
  auto fa = Fields(a->text), fb = Fields(b->text);
  ASSERT_EQ(fa.size(), 7u);
  EXPECT_EQ(a->text.rfind(kEncryptedValuePrefix, 0), 0u);
  EXPECT_EQ(fa[3].size(), 24u);
  EXPECT_EQ(fa[4], "k1");
  EXPECT_EQ(fa[5].size(), 16u);
  EXPECT_NE(fa[3], fb[3]);
  EXPECT_NE(fa[5], fb[5]);
  EXPECT_EQ(*f.cipher.Decrypt(a->text), kPlaintext);
  EXPECT_EQ(*f.cipher.Decrypt(b->text), kPlaintext);

  std::string binary("\0\xff\x01$ENC$", 8);
  EXPECT_EQ(*f.cipher.Decrypt(f.cipher.Encrypt(binary)->text), binary);
}

TEST(Symmetric, EmptyPlaintextIsTheTagAlone) {
  Fixture f;
  auto v = f.cipher.Encrypt("");
  ASSERT_TRUE(v.ok());
  auto fields = Fields(v->text);
  EXPECT_EQ(fields[6].size(), 24u);
  EXPECT_EQ(Base64Decode(fields[6])->size(), 16u);
  auto back = f.cipher.Decrypt(v->text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "");
}

// Values must stay readable across restarts and releases: this one was written by this code and
// pins the format, the key derivation (label included) and the cipher.
TEST(Symmetric, DecryptsAStoredValue) {
  Fixture f;
  auto got = f.cipher.Decrypt(
      "ENC$v1$AES256-GCM$itmuyAGSBt/Qum6Db1k0UA==$k1$EXAXjhpzRNjUHIMo$"
      "/kLRUPSC79w0MK3xdtNsEiLNPEHxj+8U8Pm2/zgZfImfuy9C");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, kPlaintext);
}

TEST(Symmetric, RotationKeepsOldValuesReadableWhileTheirKeyStays) {
  Fixture before;
  auto old_value = before.cipher.Encrypt(kPlaintext);
  ASSERT_TRUE(old_value.ok());

  Fixture rotated({{"k1", false, std::string(kRootValue)}, {"k2", true, "second-root"}});
  EXPECT_EQ(*rotated.cipher.Decrypt(old_value->text), kPlaintext);
  auto new_value = rotated.cipher.Encrypt(kPlaintext);
  EXPECT_EQ(new_value->key_id, "k2");
  EXPECT_EQ(Fields(new_value->text)[4], "k2");

  Fixture retired({{"k2", true, "second-root"}});
  auto gone = retired.cipher.Decrypt(old_value->text);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "unable to decrypt data");
  EXPECT_EQ(*retired.cipher.Decrypt(new_value->text), kPlaintext);
}

TEST(Symmetric, TamperingWithAnyFieldFails) {
  Fixture f({{"k1", true, std::string(kRootValue)}, {"k2", false, "other-root"}});
  auto value = f.cipher.Encrypt(kPlaintext);
  ASSERT_TRUE(value.ok());
  const auto fields = Fields(value->text);
  const char* names[] = {"marker", "version", "algorithm", "salt", "key id", "nonce", "ciphertext"};

  int tried = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::vector<std::string> variants;
    for (std::size_t j = 0; j < fields[i].size(); ++j) {
      std::string changed = fields[i];
      changed[j] = changed[j] == 'A' ? 'B' : 'A';
      variants.push_back(changed);
    }
    variants.push_back(fields[i] + "A");
    variants.push_back(fields[i].substr(1));
    if (i == 2) variants.push_back("aes256-gcm");
    if (i == 4) variants.push_back("k2");  // another configured key
    for (const auto& v : variants) {
      auto tampered = fields;
      tampered[i] = v;
      auto got = f.cipher.Decrypt(Join(tampered));
      ASSERT_FALSE(got.ok()) << names[i] << " = " << v;
      EXPECT_TRUE(got.error().Is(kErrUnableToDecrypt));
      EXPECT_EQ(got.error().Message(), "unable to decrypt data");
      ++tried;
    }
  }
  EXPECT_GT(tried, 90);
}

TEST(Symmetric, MalformedValuesTable) {
  Fixture f;
  auto value = f.cipher.Encrypt(kPlaintext);
  const auto fields = Fields(value->text);
  auto with = [&](std::size_t i, std::string v) {
    auto copy = fields;
    copy[i] = std::move(v);
    return Join(copy);
  };
  struct Case {
    std::string text;
    const char* logged;
  } cases[] = {
      {"", "invalid encrypted text format"},
      {"plain text", "invalid encrypted text format"},
      {Join({fields.begin(), fields.end() - 1}), "invalid encrypted text format"},
      {value->text + "$x", "invalid encrypted text format"},
      {with(0, "NEC"), "invalid encrypted text format"},
      {with(1, "v2"), "unsupported encryption version"},
      {with(3, Base64Encode(std::string(15, 's'))), "invalid salt length"},
      {with(3, Base64Encode(std::string(17, 's'))), "invalid salt length"},
      {with(3, "not base64!"), "failed to extract salt"},
      {with(4, "unknown"), "failed to retrieve key"},
      {with(5, Base64Encode(std::string(11, 'n'))), "invalid nonce length"},
      {with(5, Base64Encode(std::string(13, 'n'))), "invalid nonce length"},
      {with(5, "%%%%"), "failed to extract nonce"},
      {with(6, "%%%%"), "failed to extract ciphertext"},
      {with(6, Base64Encode(std::string(15, 'c'))), "failed to decrypt data"},
      {with(6, ""), "failed to decrypt data"},
  };
  for (const auto& c : cases) {
    auto before = f.sink->Lines().size();
    auto got = f.cipher.Decrypt(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), "unable to decrypt data");
    auto lines = f.sink->Lines();
    ASSERT_EQ(lines.size(), before + 1) << c.text;
    EXPECT_EQ(lines.back().rfind(c.logged, 0), 0u) << c.text << " logged: " << lines.back();
  }
}

// One cipher serves every request task at once.
TEST(Symmetric, ConcurrentUse) {
  Fixture f;
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        std::string plain = std::to_string(t) + "/" + std::to_string(i);
        auto v = f.cipher.Encrypt(plain);
        auto back = v.ok() ? f.cipher.Decrypt(v->text) : core::Result<std::string>(v.error());
        if (!back.ok() || *back != plain) ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Symmetric, LogsNeverCarryPlaintextKeysOrInput) {
  Fixture f;
  auto value = f.cipher.Encrypt(kPlaintext);
  const auto fields = Fields(value->text);
  for (std::size_t i = 3; i < fields.size(); ++i) {
    auto copy = fields;
    copy[i] = copy[i] == "k1" ? "k9" : "AAAA" + copy[i].substr(4);
    ASSERT_FALSE(f.cipher.Decrypt(Join(copy)).ok());
  }
  ASSERT_FALSE(f.cipher.Decrypt(std::string(kPlaintext)).ok());
  auto lines = f.sink->Lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(kPlaintext), std::string::npos) << line;
    EXPECT_EQ(line.find(kRootValue), std::string::npos) << line;
    for (std::size_t i = 3; i < fields.size(); ++i) {
      if (fields[i] == "k1") continue;
      EXPECT_EQ(line.find(fields[i].substr(4)), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace kestro::secure
