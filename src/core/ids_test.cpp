/*
 * Checks identifiers by round trip, by ordering, by the ends of the KSUID range and by the UUID's
 * shape. Random bytes differ on each run, so the tests fix the time or the bytes, or match a
 * pattern.
 */
#include "core/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace kestro::core {
namespace {

TEST(KSUID, RoundTripsAndSortsByTime) {
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  KSUID a = KSUID::NewAt(t0);
  KSUID b = KSUID::NewAt(t0 + std::chrono::seconds(1));
  std::string sa = a.String();
  ASSERT_EQ(sa.size(), 27u);
  // The later second decides the order whatever the random bytes are, since the time fills the
  // leading bytes.
  EXPECT_LT(sa, b.String());
  auto parsed = KSUID::Parse(sa);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, a);
  // Holds because t0 is a whole second; a KSUID drops fractions.
  EXPECT_EQ(parsed->Time(), t0);
}

TEST(KSUID, KnownValues) {
  // The all-zero and all-ones values bound the 27-character space.
  KSUID zero;
  EXPECT_EQ(zero.String(), "000000000000000000000000000");
  KSUID max;
  max.bytes.fill(0xff);
  EXPECT_EQ(max.String(), "aWgEPTl1tmebfsQzFP4bxwgy80V");
  EXPECT_TRUE(KSUID::Parse("aWgEPTl1tmebfsQzFP4bxwgy80V").ok());
  EXPECT_FALSE(KSUID::Parse("aWgEPTl1tmebfsQzFP4bxwgy80W").ok());  // overflows 160 bits
}

TEST(KSUID, ParseErrors) {
  EXPECT_EQ(KSUID::Parse("short").error().Message(), "Valid encoded KSUIDs are 27 characters");
  // This text has the right length, so it passes the first check and fails on '!' instead.
  EXPECT_EQ(KSUID::Parse("00000000000000000000000000!").error().Message(), "invalid KSUID");
}

TEST(UUID, Version4Form) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = NewUUIDv4();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace kestro::core
