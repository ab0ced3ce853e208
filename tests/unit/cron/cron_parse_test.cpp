/*
 * Checks how schedule text turns into a cron expression or a single instant, and which texts are
 * refused. Valid cron texts are compared field by field with the expected sets, and refused ones
 * must come back inside the error exactly as given. One-shot dates depend on the local time zone,
 * so those tests hold a ScopedTz while they parse. The last test adds a current time, which
 * separates past, future and never-firing schedules.
 */
#include <gtest/gtest.h>

#include "cron_support.hpp"

namespace korvane::cron {
namespace {

using namespace testing;
using V = std::vector<std::uint32_t>;

// Lists lo to hi with both ends included, as cron ranges do: range(1, 5) is 1, 2, 3, 4, 5.
V range(std::uint32_t lo, std::uint32_t hi, std::uint32_t step = 1) {
  V v;
  for (auto x = lo; x <= hi; x += step) v.push_back(x);
  return v;
}

TEST(CronParse, FieldsOfFiveSixAndSevenFieldExpressions) {
  // With five fields there is no seconds field and the expression fires at second 0. Both day
  // fields are limited here, and the two flags record that, since the search treats that case
  // differently.
  const CronExpr five = cron_expr("*/15 0 1,15 * 1-5");
  EXPECT_EQ(five.seconds, V{0});
  EXPECT_EQ(five.minutes, (V{0, 15, 30, 45}));
  EXPECT_EQ(five.hours, V{0});
  EXPECT_EQ(five.days_of_month, (V{1, 15}));
  EXPECT_EQ(five.months, range(1, 12));
  EXPECT_EQ(five.days_of_week, range(1, 5));
  EXPECT_FALSE(five.years);
  EXPECT_TRUE(five.day_of_month_restricted && five.day_of_week_restricted);

  // A sixth field goes in front as seconds. 1-10/4 starts at 1 and adds 4 while it stays within
  // 10, giving 1, 5, 9. A question mark means the same as a star, so neither day field counts as
  // restricted.
  const CronExpr six = cron_expr("*/20 1-10/4 * ? JAN-MAR,dec *");
  EXPECT_EQ(six.seconds, (V{0, 20, 40}));
  EXPECT_EQ(six.minutes, (V{1, 5, 9}));
  EXPECT_EQ(six.days_of_month, range(1, 31));
  EXPECT_EQ(six.months, (V{1, 2, 3, 12}));
  EXPECT_FALSE(six.day_of_month_restricted || six.day_of_week_restricted);

  const CronExpr seven = cron_expr("0 0 0 1 1 ? 2031,2030,2031");
  // Lists come out sorted and without duplicates, whatever order they were written in.
  EXPECT_EQ(seven.years, (V{2030, 2031}));
  EXPECT_TRUE(seven.day_of_month_restricted);
  EXPECT_FALSE(seven.day_of_week_restricted);

  EXPECT_EQ(cron_expr("? * * * *").minutes, range(0, 59));
  // The largest 32-bit step is valid and leaves just the first value. Stepping on from 0 must not
  // wrap around and produce more values or loop.
  EXPECT_EQ(cron_expr("*/4294967295 +1 * * *").minutes, V{0});
  EXPECT_EQ(cron_expr("* +1 * * *").hours, V{1});
}

TEST(CronParse, DayOfWeekForms) {
  struct Case {
    const char* field;
    V days;
  };
  // Sunday written as 7 becomes 0 before a range is built. So 0-7 is read as 0-0 and gives Sunday
  // alone, and 6,7,1 ends up as 0, 1, 6 after sorting.
  const Case cases[] = {
      {"7", {0}},          {"SUN", {0}},       {"0-7", {0}},   {"MON-FRI", range(1, 5)},
      {"mon", {1}},        {"*/1", range(0, 6)}, {"*", range(0, 6)}, {"?", range(0, 6)},
      {"6,7,1", {0, 1, 6}}, {"*/2", {0, 2, 4, 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cron_expr(std::string("0 0 * * ") + c.field).days_of_week, c.days) << c.field;
  }
  const CronExpr last_friday = cron_expr("0 0 * * 5L");
  EXPECT_EQ(last_friday.last_occurrence_weekday, 5u);
  // The L form is kept in its own field and leaves the day set empty, so code that matches days
  // must look at both.
  EXPECT_TRUE(last_friday.days_of_week.empty());
  EXPECT_EQ(cron_expr("0 0 * * 7l").last_occurrence_weekday, 0u);
  EXPECT_EQ(cron_expr("0 0 * * FRI#3").nth_occurrence, (NthOccurrence{5, 3}));
  EXPECT_EQ(cron_expr("0 0 * * sun#+1").nth_occurrence, (NthOccurrence{0, 1}));
}

TEST(CronParse, DayOfMonthForms) {
  EXPECT_TRUE(cron_expr("0 0 L * *").last_day_of_month);
  const CronExpr lw = cron_expr("0 0 lw * *");
  EXPECT_TRUE(lw.last_weekday_of_month);
  EXPECT_TRUE(lw.days_of_month.empty());
  // The day set is empty here as well, so the flag is what tells a limited day field from an open
  // one.
  EXPECT_TRUE(lw.day_of_month_restricted);
  EXPECT_EQ(cron_expr("0 0 15W * *").nearest_weekday_day, 15u);
  EXPECT_EQ(cron_expr("0 0 +31w * *").nearest_weekday_day, 31u);
}

TEST(CronParse, WhiteSpaceBetweenAndAroundFields) {
  // Tabs, a no-break space and an ideographic space separate fields just like blanks, and runs of
  // them count as one separator.
  const CronExpr e = cron_expr(" \t0  12\t* *\u00a0\u3000MON \n");
  EXPECT_EQ(e.hours, V{12});
  EXPECT_EQ(e.days_of_week, V{1});
}

TEST(CronParse, InvalidTextsKeepTheirText) {
  // Some of these look valid. 5/15 has a step without a range. 5-7 and FRI-SUN run backwards,
  // because Sunday is 0. L and W forms cannot share a list with other days. Years run from 1970 to
  // 2099, and 4294967296 is one more than 32 bits can hold.
  const char* cases[] = {
      "",  "   ", "* * * *", "* * * * * * * *", "5/15 * * * *", "*/0 * * * *", "1,,2 * * * *", "1, * * * *",
      ",1 * * * *", "0 22-2 * * *", "* * * * 5-7", "* * * * FRI-SUN", "* * * * MON#6", "* * * * MON#0",
      "* * * * L", "* * * * #1", "* * * * 1-5#2", "* * L,15 * *", "* * W * *", "* * 32W * *", "* * 0W * *",
      "* * 0 * *", "* * * 13 *", "* * * 0 *", "* * * * 8", "60 * * * * *", "* 24 * * *", "0 0 0 1 1 * 1969",
      "0 0 0 1 1 * 2100", "+ * * * *", "- * * * *", "-1 * * * *", "1- * * * *", "*/4294967296 * * * *",
      "4294967296 * * * *", "*/ * * * *", "1/2/3 * * * *", "?/2 * * * *", "1,? * * * *", "*-5 * * * *",
      "* * * JANUARY *", "* * * * MONDAY", "* * * * M", "x * * * *", "0x1 * * * *", "１ * * * *",
  };
  for (const std::string text : cases) {
    const auto parsed = parse_schedule(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), ScheduleError(InvalidSchedule{text})) << text;
  }
  const auto padded = parse_schedule("  bad cron \n");
  EXPECT_EQ(padded.error(), ScheduleError(InvalidSchedule{"  bad cron \n"}));
  // A byte that is not valid UTF-8 must give an error like other bad text.
  EXPECT_FALSE(parse_schedule("\xff * * * *"));
}

TEST(CronParse, FieldHelpers) {
  EXPECT_EQ(parse_field("1-3,2,10/1", 0, 59, ValueKind::Number), std::nullopt);  // a step needs a range
  // The 2 lies inside 1-3 already and appears once in the result.
  EXPECT_EQ(parse_field("1-3,2,8-10/1", 0, 59, ValueKind::Number), (V{1, 2, 3, 8, 9, 10}));
  EXPECT_EQ(parse_field("*/25", 0, 59, ValueKind::Number), (V{0, 25, 50}));
  EXPECT_EQ(parse_value_token("Feb", ValueKind::Month), 2u);
  EXPECT_EQ(parse_value_token("Feb", ValueKind::Number), std::nullopt);
  EXPECT_EQ(parse_value_token("+07", ValueKind::Number), 7u);
  EXPECT_EQ(parse_weekday_token("sAt"), 6u);
  EXPECT_EQ(parse_weekday_token("7"), 0u);
  EXPECT_EQ(parse_weekday_token(""), std::nullopt);
  EXPECT_EQ(parse_weekday_token("8"), std::nullopt);
  EXPECT_EQ(last_day_of_month(2024, 2), 29u);
  // Divisible by 100 but not by 400, so 2100 is no leap year, while 2000 is.
  EXPECT_EQ(last_day_of_month(2100, 2), 28u);
  EXPECT_EQ(last_day_of_month(2000, 2), 29u);
  EXPECT_EQ(last_day_of_month(2030, 12), 31u);
  EXPECT_EQ(last_day_of_month(2030, 4), 30u);
}

std::int64_t ns_of(Instant t) { return t.time_since_epoch().count(); }

TEST(OneShot, ZonedLocalAndBareDates) {
  ScopedTz tz("America/New_York");
  struct Case {
    const char* text;
    std::int64_t utc_seconds;
    std::int64_t nanos = 0;
  };
  // 1893553445 is 03:04:05 UTC. An offset of +02:00 takes 7200 seconds off, and -05:30 adds 19800.
  // Times without an offset are New York time, 5 hours behind UTC in winter and 4 in summer.
  // Digits after the ninth are cut, not rounded: .123456789987 ends in 789, not 790.
  const Case cases[] = {
      {"2030-01-02T03:04:05Z", 1893553445},
      {"2030-01-02 03:04:05+02:00", 1893553445 - 7200},
      {"2030-01-02T03:04:05.123456789987-05:30", 1893553445 + 19800, 123456789},
      {"2030-01-02T03:04:05.5-00:00", 1893553445, 500000000},
      {"2030-06-30T23:59:60Z", 1909094400},  // a leap second is the next second
      {"  2030-01-02\n", 1893542400},        // a bare date is midnight UTC
      {"2030-01-02T03:04", 1893553440 + 5 * 3600},
      {"2030-01-02 03:04:05", 1893553445 + 5 * 3600},
      {"2030-07-02T03:04:05.25", 1909191845 + 4 * 3600, 250000000},
      {"2030-11-03T01:30", 1919899800 + 5 * 3600},  // repeated: the smaller offset (EST)
      {"2030-11-03T00:59:59", 1919897999 + 4 * 3600},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_schedule(c.text);
    ASSERT_TRUE(parsed && std::holds_alternative<Instant>(*parsed)) << c.text;
    EXPECT_EQ(ns_of(std::get<Instant>(*parsed)), c.utc_seconds * 1'000'000'000 + c.nanos) << c.text;
  }
}

TEST(OneShot, InvalidTexts) {
  ScopedTz tz("Europe/Berlin");
  // Seconds may be left out of a local time but not of one with an offset, so 10:00Z fails where
  // 10:00 alone would pass. A signed 64-bit count of nanoseconds from 1970 reaches from about 1677
  // to 2262, which leaves out the last two years.
  const char* cases[] = {
      "2030-13-01",           "2030-02-29",           "2030-00-10",          "2030-01-00",
      "2030-01-01T10:00Z",    "2030-01-01 10:00+01:00", "2030-01-01T24:00:00Z", "2030-01-01T10:60",
      "2030-01-01T10:00:61",  "2030-01-01T10:00:00+24:00", "2030-01-01T10:00:00+01:60",
      "2030-03-31T02:30",     "2030-03-31 02:00:00",   // skipped when the clocks go forward
      "2030-01-01t10:00:00Z", "2030-01-01T10:00:00z", "2030-01-01T10:00:00.", "2030-01-01T10",
      "2030-1-01",            "9999-12-31",           "1000-01-01",  // outside the instants we hold
  };
  for (const std::string text : cases) {
    const auto parsed = parse_schedule(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), ScheduleError(InvalidSchedule{text})) << text;
  }
}

TEST(OneShot, RepeatedAndSkippedLocalTimesInOtherZones) {
  {
    ScopedTz tz("Europe/Berlin");
    // 02:30 occurs at 00:30 UTC in summer time and again an hour later in winter time. The second
    // one is chosen, hence the 3600.
    EXPECT_EQ(seconds_of(utc("2030-10-27T00:30:00Z")) + 3600, seconds_of(std::get<Instant>(*parse_schedule("2030-10-27T02:30"))));
  }
  {
    ScopedTz tz("Australia/Lord_Howe");
    EXPECT_FALSE(parse_schedule("2030-10-06T02:15"));  // a half-hour gap
    // The clocks go back by half an hour here, so 01:45 occurs at +11:00 and again at +10:30. The
    // later one is taken, as in Berlin.
    EXPECT_EQ(seconds_of(std::get<Instant>(*parse_schedule("2030-04-07T01:45"))),
              seconds_of(utc("2030-04-07T01:45:00+10:30")));
  }
}

TEST(ValidateSchedule, PastFutureAndNeverFiring) {
  ScopedTz tz("UTC");
  // Half a millisecond past midnight. Times are compared by whole milliseconds, so .0009 is past
  // although it lies 0.4 ms ahead, and .001 is the first one accepted.
  const Instant now = utc("2030-01-01T00:00:00.0005Z");
  EXPECT_EQ(validate_schedule("2030-01-01T00:00:00.0009Z", now).error(),
            ScheduleError(PastSchedule{"2030-01-01T00:00:00.0009Z"}));  // same millisecond
  EXPECT_EQ(validate_schedule(" 2029-12-31 ", now).error(), ScheduleError(PastSchedule{" 2029-12-31 "}));
  EXPECT_EQ(validate_schedule("2030-01-01T00:00:00.001Z", now).value(), utc("2030-01-01T00:00:00.001Z"));
  // A well-formed expression that never fires is not an error: the call succeeds and holds no
  // time.
  EXPECT_EQ(validate_schedule("0 0 30 2 *", now).value(), std::nullopt);
  EXPECT_EQ(validate_schedule("* * * *", now).error(), ScheduleError(InvalidSchedule{"* * * *"}));
  EXPECT_EQ(validate_schedule("0 * * * *", now).value(), utc("2030-01-01T01:00:00Z"));

  const ParsedSchedule once = utc("2030-01-01T00:00:01Z");
  EXPECT_EQ(resolve_next_run(once, utc("2030-01-01T00:00:00.999Z")), utc("2030-01-01T00:00:01Z"));
  // The next run must lie strictly after the given time, so a one-shot asked at its own instant is
  // over.
  EXPECT_EQ(resolve_next_run(once, utc("2030-01-01T00:00:01Z")), std::nullopt);
}

}  // namespace
}  // namespace korvane::cron
