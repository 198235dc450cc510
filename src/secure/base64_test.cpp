/*
 * Checks both Base64 variants in both directions against fixed pairs, then feeds the decoders text
 * they must refuse.
 */
#include "secure/base64.h"

#include <gtest/gtest.h>

namespace kestro::secure {
namespace {

TEST(Base64, KnownVectors) {
  // The last row packs its bits into the values 62, 63, 63, 62, the only ones on which the two
  // alphabets differ.
  struct Case {
    const char* plain;
    const char* std;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.std) << c.plain;
    EXPECT_EQ(Base64URLEncode(c.plain), c.url) << c.plain;
    EXPECT_EQ(Base64Decode(c.std), std::string(c.plain)) << c.std;
    EXPECT_EQ(Base64URLDecode(c.url), std::string(c.plain)) << c.url;
  }
}

// Each byte string has exactly one accepted text, so an altered character is never ignored.
TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
  // "Zh==" and "Zm9=" have correct padding but nonzero leftover bits; other entries break the
  // length, the padding or the alphabet.
  for (const char* text : {"Zg=", "Zg", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "Zm 9v", "Zm9v\n",
                           "-__-", "Zm9v=", "====", "Zm9vY"}) {
    EXPECT_FALSE(Base64Decode(text).has_value()) << text;
  }
  for (const char* text : {"Zg==", "Zh", "+//+", "Zm9vY", "Zm9v YmFy"}) {
    EXPECT_FALSE(Base64URLDecode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kestro::secure
