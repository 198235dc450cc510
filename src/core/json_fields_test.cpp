/*
 * Runs both layers of readers over one shared document that has members for the cases that matter:
 * right kinds, a null, a number beyond int64, a fraction, a mixed array and keys differing only in
 * case. Most failures are checked by their exact text, since callers read those texts.
 */
#include "core/json_fields.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace kestro::core::jsonfields {
namespace {

// Static, because the returned reference must outlive the call; the text is parsed once.
const json::object& Doc() {
  static const json::value doc = json::parse(
      R"({"s":"x","n":null,"b":true,"i":-3,"u":18446744073709551615,"f":1.5,"a":["p",2],)"
      R"("o":{},"Key":"first","KEY":"last"})");
  return doc.get_object();
}

// A second text function, to show that a reader uses the one passed in rather than the default.
std::string ShortText(const KindMismatch& m) {
  return std::string(m.key) + " wants " + std::string(m.want) + ", got " +
         std::string(KindName(m.got));
}

TEST(JSONFields, ReadersTreatAbsentAndNullAsEmptyAndNameTheWrongKind) {
  const auto& o = Doc();
  EXPECT_EQ(*ReadString(Find(o, "s"), "s"), "x");
  EXPECT_FALSE(ReadString(Find(o, "n"), "n")->has_value());
  EXPECT_FALSE(ReadString(Find(o, "missing"), "missing")->has_value());
  EXPECT_EQ(ReadString(Find(o, "b"), "b").error().Message(),
            "json: cannot unmarshal bool into \"b\" of type string");
  EXPECT_EQ(ReadInt(Find(o, "s"), "s", ShortText).error().Message(), "s wants int, got string");
  // The first * opens the Result, the second the optional inside it.
  EXPECT_EQ(**ReadInt(Find(o, "i"), "i"), -3);
  EXPECT_FALSE(ReadInt(Find(o, "u"), "u").ok());  // beyond int64
  EXPECT_FALSE(ReadInt(Find(o, "f"), "f").ok());  // fractions are refused
  EXPECT_EQ(**ReadBool(Find(o, "b"), "b"), true);
  // FindFold sees nulls and lets the last of several spellings win.
  EXPECT_EQ(FindFold(o, "key")->as_string(), "last");
  EXPECT_TRUE(FindFold(o, "N")->is_null());
  EXPECT_EQ(FindFold(o, "absent"), nullptr);
}

TEST(JSONFields, ThrowingReadersCarryTheSameTexts) {
  const auto& o = Doc();
  EXPECT_EQ(String(o, "n"), "");
  EXPECT_EQ(Int(o, "missing"), 0);
  EXPECT_EQ(OptionalInt(o, "i"), -3);
  EXPECT_EQ(Object(o, "n"), nullptr);
  EXPECT_NE(Object(o, "o"), nullptr);
  // "p" is accepted and 2 is not, so the list fails as a whole.
  auto strings = Decode([&] { return Strings(o, "a"); });
  ASSERT_FALSE(strings.ok());
  EXPECT_EQ(strings.error().Message(), "json: cannot unmarshal number into \"a\" of type []string");
  auto number = Decode([&] { return String(o, "i"); });
  EXPECT_EQ(number.error().Message(), "json: cannot unmarshal number into \"i\" of type string");
  EXPECT_THROW(AsObject(o.at("a"), "record"), JSONFieldError);
}

}  // namespace
}  // namespace kestro::core::jsonfields
