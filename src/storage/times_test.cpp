/*
 * Checks the time parser and formatters against literal text, then the accessors that convert a
 * stored Value. Parsing runs through a table of inputs with the expected time or its absence, and
 * formatting is checked both as text and by reading the text back.
 */
#include "storage/times.h"

#include <gtest/gtest.h>

namespace kestro::storage {
namespace {

using namespace std::chrono;

TEST(DatabaseTime, ParsesTheFormsOfBothDatabases) {
  TimePoint base = sys_days(year(2024) / 3 / 9) + 10h + 11min + 12s;
  struct Case {
    const char* text;
    std::optional<TimePoint> want;
  };
  // The rows with an offset name the same instant as base: 12:11:12+02 less two hours and
  // 05:11:12-0500 plus five hours are both 10:11:12 UTC.
  const Case cases[] = {
      {"2024-03-09 10:11:12", base},                        // CURRENT_TIMESTAMP
      {"2024-03-09T10:11:12Z", base},                       // RFC 3339
      {"2024-03-09 10:11:12.5", base + 500ms},              // our SQLite form
      {"2024-03-09 10:11:12.123456+00", base + 123456us},   // timestamptz in UTC
      {"2024-03-09 12:11:12+02", base},                     // timestamptz elsewhere
      {"2024-03-09 15:41:12.000000001+05:30", base + 1ns},  // earlier writers
      {"2024-03-09 05:11:12-0500", base},                   //
      {"2024-03-09", sys_days(year(2024) / 3 / 9)},         // a date
      {"2024-02-30 10:11:12", std::nullopt},                // no such day
      {"2024-03-09 10:11", std::nullopt},                   // no seconds
      {"2024-03-09 10:11:12 UTC", std::nullopt},            // unknown zone
      {"yesterday", std::nullopt},
  };
  for (const Case& c : cases) {
    // The input is added to the message because the loop would otherwise not show which row
    // failed.
    EXPECT_EQ(ParseDatabaseTime(c.text), c.want) << c.text;
  }
}

TEST(DatabaseTime, FormatsReadBackExactly) {
  TimePoint t = sys_days(year(2024) / 3 / 9) + 10h + 11min + 12s + 123456789ns;
  EXPECT_EQ(FormatSQLiteTime(t), "2024-03-09 10:11:12.123456789");
  EXPECT_EQ(FormatSQLiteTime(sys_days(year(2024) / 3 / 9) + 1h), "2024-03-09 01:00:00")
      << "whole seconds compare with CURRENT_TIMESTAMP";
  EXPECT_EQ(ParseDatabaseTime(FormatSQLiteTime(t)), t);
  EXPECT_EQ(FormatPostgresTime(t), "2024-03-09 10:11:12.123456+00");
  // The PostgreSQL form holds microseconds, so 123456789 ns reads back as 123456000 ns, which is
  // 789 ns less than t.
  EXPECT_EQ(ParseDatabaseTime(FormatPostgresTime(t)), t - 789ns);
}

TEST(Values, AccessorsConvertBetweenStoredForms) {
  EXPECT_EQ(AsBool(Value{std::int64_t{1}}), true);  // SQLite booleans
  EXPECT_EQ(AsBool(Value{"f"}), false);             // PostgreSQL text booleans
  EXPECT_EQ(AsBool(Value{"maybe"}), std::nullopt);
  EXPECT_EQ(AsInt(Value{"42"}), 42);
  // Numeric text has to parse to its end; a valid prefix is not enough.
  EXPECT_EQ(AsInt(Value{"42x"}), std::nullopt);
  EXPECT_EQ(AsText(Value{}), std::nullopt);
  EXPECT_EQ(AsTime(Value{"2024-03-09 10:11:12"}),
            TimePoint(sys_days(year(2024) / 3 / 9) + 10h + 11min + 12s));
  EXPECT_EQ(AsReal(Value{std::int64_t{3}}), 3.0);
  EXPECT_TRUE(IsNull(Value{}));
}

}  // namespace
}  // namespace kestro::storage
