/*
 * Compares serialized numbers with exact texts, then reads each finite double back to show that no
 * precision was lost. Integers are tested at the far ends of the 64-bit types, where writing them
 * as doubles would change the digits.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kestro::core {
namespace {

namespace json = boost::json;

TEST(SerializeJSON, DoublesInShortestPlainDecimal) {
  struct Case {
    double in;
    const char* out;
  };
  // Neighbours on each side of the switch to an exponent are included: 1e-6 and 1.5e-7, 1e20 and
  // 1e21.
  const Case cases[] = {
      {0.259822, "0.259822"},
      {1e-5, "0.00001"},
      {1e-6, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {3e-10, "3e-10"},
      {123456789.125, "123456789.125"},
      {5.0, "5"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      // Large doubles keep their shortest digits, not their exact binary expansion.
      {1.2345678901234567e20, "123456789012345670000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e300, "-1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string text = SerializeJSON(json::value(c.in));
    EXPECT_EQ(text, c.out);
    if (!std::isfinite(c.in)) continue;
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    // -0.0 equals 0.0 here, so only the text check above covers its sign.
    EXPECT_EQ(back, c.in);
  }
}

TEST(SerializeJSON, IntegersStayIntegers) {
  // The lowest int64 is built by subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal.
  json::value v = {{"i", std::int64_t{-9223372036854775807 - 1}},
                   {"u", std::uint64_t{18446744073709551615u}},
                   {"n", 100},
                   {"d", 0.5}};
  EXPECT_EQ(SerializeJSON(v),
            R"({"i":-9223372036854775808,"u":18446744073709551615,"n":100,"d":0.5})");
}

}  // namespace
}  // namespace kestro::core
