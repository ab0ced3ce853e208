/*
 * Checks the search for the next firing time of a cron expression, first on hand-picked cases and
 * then on generated ones. The tables give a start and the expected answer, including none, in a
 * chosen time zone. The generated part builds random expressions, places many starts near clock
 * changes, and compares the fast search with a literal one. Both rely on the process time zone, so
 * a ScopedTz must stay alive around each search.
 */
#include <random>

#include <gtest/gtest.h>

#include "cron_support.hpp"

namespace korvane::cron {
namespace {

using namespace testing;

struct Case {
  const char* expr;
  const char* after;  // RFC 3339
  const char* next;   // RFC 3339, or nullptr for none
};

// Compares instants, not clock readings, so the offset in a case says which of two equal local
// times is meant. The zone is set before the first search and holds until the last case is done.
void check(const char* zone, std::initializer_list<Case> cases) {
  ScopedTz tz(zone);
  for (const auto& c : cases) {
    const auto next = cron_expr(c.expr).next_after(utc(c.after));
    EXPECT_EQ(next, c.next ? std::optional(utc(c.next)) : std::nullopt) << zone << " '" << c.expr << "' after " << c.after;
  }
}

TEST(CronSearch, StepsAndSeconds) {
  // The answer is strictly later than the start: from 10:00:00 exactly, an every-minute schedule
  // gives 10:01:00. A fraction of a second is enough to pass a firing, so 10:00:59.9 leads to
  // 10:01:00.
  check("UTC", {
                   {"* * * * *", "2030-01-01T10:00:30.5Z", "2030-01-01T10:01:00Z"},
                   {"* * * * *", "2030-01-01T10:00:00Z", "2030-01-01T10:01:00Z"},
                   {"0 * * * * *", "2030-01-01T10:00:07Z", "2030-01-01T10:01:00Z"},
                   {"*/15 * * * * *", "2030-01-01T10:00:07Z", "2030-01-01T10:00:15Z"},
                   {"*/15 * * * * *", "2030-01-01T10:00:59.9Z", "2030-01-01T10:01:00Z"},
                   {"5 4 3 2 1 *", "2030-01-01T00:00:00Z", "2030-01-02T03:04:05Z"},
                   {"0 0 29 2 *", "2030-03-01T00:00:00Z", "2032-02-29T00:00:00Z"},
                   {"0 0 12 * * ? 2031", "2030-06-01T00:00:00Z", "2031-01-01T12:00:00Z"},
               });
}

TEST(CronSearch, SpecialDayForms) {
  // The W forms never leave the month. 1 June 2030 is a Saturday, and the nearest weekday would be
  // Friday 31 May, so the answer is Monday the 3rd. MON#5 skips to the first month with five
  // Mondays, which from January 2030 is April.
  check("UTC", {
                   // 31W in April: the weekday nearest 30 April.
                   {"0 0 31W 4 *", "2030-01-01T00:00:00Z", "2030-04-30T00:00:00Z"},  // a Tuesday
                   {"0 0 31W 4 *", "2022-01-01T00:00:00Z", "2022-04-29T00:00:00Z"},  // the 30th a Saturday
                   {"0 0 31W 4 *", "2023-01-01T00:00:00Z", "2023-04-28T00:00:00Z"},  // the 30th a Sunday
                   {"0 0 1W 6 *", "2030-05-01T00:00:00Z", "2030-06-03T00:00:00Z"},   // the 1st a Saturday
                   {"0 0 15W 9 *", "2030-09-01T00:00:00Z", "2030-09-16T00:00:00Z"},  // the 15th a Sunday
                   {"0 0 LW 6 *", "2030-06-01T00:00:00Z", "2030-06-28T00:00:00Z"},   // ends on a Sunday
                   {"0 0 L 2 *", "2032-01-01T00:00:00Z", "2032-02-29T00:00:00Z"},
                   {"0 0 * 3 5L", "2030-03-01T00:00:00Z", "2030-03-29T00:00:00Z"},
                   {"0 0 * 3 FRI#3", "2030-03-01T00:00:00Z", "2030-03-15T00:00:00Z"},
                   {"0 0 * * MON#5", "2030-01-01T00:00:00Z", "2030-04-29T00:00:00Z"},
                   // Both day fields restricted: either one fires.
                   {"0 0 15 * MON", "2030-03-01T00:00:00Z", "2030-03-04T00:00:00Z"},
                   {"0 0 15 * MON", "2030-03-11T00:00:00Z", "2030-03-15T00:00:00Z"},
                   {"0 0 15 * ?", "2030-03-01T00:00:00Z", "2030-03-15T00:00:00Z"},
               });
}

TEST(CronSearch, BoundsOfTheSearch) {
  // A schedule whose seconds are just 0 is searched in minutes, any other in seconds, and the two
  // have different reaches. A date beyond the reach gives none, the same answer as a date that
  // never comes, which is why 2099 yields nothing from 2030.
  check("UTC", {
                   {"0 0 30 2 *", "2030-01-01T00:00:00Z", nullptr},
                   {"0 0 0 31 4 ?", "2030-01-01T00:00:00Z", nullptr},
                   // Minute steps reach 2196 days ahead (2036-01-06 00:00), and no further.
                   {"0 0 0 6 1 ? 2036", "2030-01-01T00:00:00Z", "2036-01-06T00:00:00Z"},
                   {"0 1 0 6 1 ? 2036", "2030-01-01T00:00:00Z", nullptr},
                   {"0 0 0 1 1 ? 2099", "2030-01-01T00:00:00Z", nullptr},
                   // Second steps reach 732 days ahead (2032-01-03 00:00:00), and no further.
                   {"*/30 0 0 3 1 ? 2032", "2030-01-01T00:00:00Z", "2032-01-03T00:00:00Z"},
                   {"30 0 0 3 1 ? 2032", "2030-01-01T00:00:00Z", nullptr},
                   {"0 0 0 1 1 ? 2030", "2031-01-01T00:00:00Z", nullptr},
               });
}

TEST(CronSearch, ClockChanges) {
  // When the clocks go back, local time runs backwards while instants go on: after 01:50:10 at
  // -04:00 the next multiple of 20 minutes is 01:00 at -05:00. When they go forward, 03:00 comes
  // one minute after 01:59.
  check("America/New_York",
        {
            // 02:30 does not exist on 10 March 2030: that day does not fire.
            {"30 2 * * *", "2030-03-09T12:00:00-05:00", "2030-03-11T02:30:00-04:00"},
            // 01:30 happens twice on 3 November 2030: both fire.
            {"30 1 * * *", "2030-11-03T00:00:00-04:00", "2030-11-03T01:30:00-04:00"},
            {"30 1 * * *", "2030-11-03T01:30:00-04:00", "2030-11-03T01:30:00-05:00"},
            {"30 1 * * *", "2030-11-03T01:30:00-05:00", "2030-11-04T01:30:00-05:00"},
            // Inside the repeated hour, the search starts from the given instant.
            {"*/20 * * * *", "2030-11-03T01:50:10-04:00", "2030-11-03T01:00:00-05:00"},
            {"0 * * * *", "2030-11-03T01:10:00-05:00", "2030-11-03T02:00:00-05:00"},
            {"0 3 * * *", "2030-03-10T01:59:00-05:00", "2030-03-10T03:00:00-04:00"},
        });
  // This zone shifts by 30 minutes, so code that assumes whole hours fails here: 02:15 is skipped
  // on 6 October, and 01:45 comes again half an hour later on 7 April.
  check("Australia/Lord_Howe",
        {
            {"15 2 * * *", "2030-10-05T12:00:00+10:30", "2030-10-07T02:15:00+11:00"},
            {"45 1 * * *", "2030-04-07T01:45:00+11:00", "2030-04-07T01:45:00+10:30"},
        });
}

// The last Friday is found by the calendar, not by adding seven days of
// seconds, which a clock change in between would push across midnight.
TEST(CronSearch, LastWeekdayAcrossClockChanges) {
  // Adding 7 times 86400 seconds to 00:30 on 25 October gives 23:30 on 31 October, still the same
  // month, so the real last Friday would be missed. In March 2023 the same sum from 23:30 on the
  // 24th lands on 1 April, and the 24th would fire a week early.
  check("Europe/Berlin", {
                             {"30 0 * * 5L", "2030-10-01T00:00:00+02:00", "2030-10-25T00:30:00+02:00"},
                             {"30 23 * * 5L", "2023-03-01T00:00:00+01:00", "2023-03-31T23:30:00+02:00"},
                         });
}

TEST(CronSearch, NearestWeekdayHelper) {
  ScopedTz tz("Europe/Berlin");
  // 00:30 local on 28 April 2023 is still 27 April in UTC.
  EXPECT_TRUE(is_nearest_weekday(utc("2023-04-28T00:30:00+02:00"), 31));
  // 30 April 2023 is a Sunday, so Friday the 28th stands in for it. This instant is an hour
  // earlier and still Thursday by the local clock.
  EXPECT_FALSE(is_nearest_weekday(utc("2023-04-27T23:30:00+02:00"), 31));
  EXPECT_TRUE(is_nearest_weekday(utc("2030-06-03T12:00:00Z"), 1));
}

// ---- fast search against the literal one on generated cases ---------------

constexpr int kCasesPerZone = 34'000;

// Draws random cron expressions that the parser accepts. The seed fixes the sequence, so a failing
// case comes back when the same build runs again.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::int64_t uniform(std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_); }
  // Draws 0 to 99, so 30 is true for 0 to 29, and 0 is never true.
  bool chance(int percent) { return uniform(0, 99) < percent; }
  template <class T>
  const T& pick(std::initializer_list<T> items) {
    // The list must not be empty. The reference points into the caller's temporary list, so the
    // value has to be copied within the same expression, as hours() does by returning it.
    return items.begin()[uniform(0, static_cast<std::int64_t>(items.size()) - 1)];
  }

  // A numeric field biased towards small sets and the hours of clock changes.
  std::string numeric(int lo, int hi, int star_percent) {
    if (chance(star_percent)) return "*";
    auto v = [&] { return std::to_string(uniform(lo, hi)); };
    switch (uniform(0, 4)) {
      case 0: return v();
      case 1: return v() + "," + v();
      case 2: {
        const auto a = uniform(lo, hi);
        // The upper end is drawn from a upwards, because the parser refuses a range that runs
        // backwards.
        return std::to_string(a) + "-" + std::to_string(uniform(a, hi));
      }
      // Steps go up to half the span, which is 2 to 29 for minutes. The inner max keeps the bounds
      // in order for a span below four.
      case 3: return "*/" + std::to_string(uniform(2, std::max(2, (hi - lo) / 2)));
      default: {
        const auto a = uniform(lo, hi);
        return std::to_string(a) + "-" + std::to_string(uniform(a, hi)) + "/" + std::to_string(uniform(1, 4));
      }
    }
  }

  std::string hours() {
    // Two cases in five use hours around midnight to 3, where the clock changes of the tested
    // zones have their effect.
    if (chance(40)) return pick<std::string>({"1", "2", "3", "0,2", "1-3", "2,23", "0"});
    return numeric(0, 23, 30);
  }

  std::string day_of_month() {
    // Out of ten equal chances, three give the L and W forms, two give plain numbers and five
    // leave the day open. Days go up to 31, so some months lack the chosen day.
    switch (uniform(0, 9)) {
      case 0: return "L";
      case 1: return "LW";
      case 2: return std::to_string(uniform(1, 31)) + "W";
      case 3: case 4: return numeric(1, 31, 0);
      case 5: return "?";
      default: return "*";
    }
  }

  std::string day_of_week() {
    switch (uniform(0, 9)) {
      // Drawing up to 7 covers both ways of writing Sunday.
      case 0: return std::to_string(uniform(0, 7)) + "L";
      case 1: return std::to_string(uniform(0, 7)) + "#" + std::to_string(uniform(1, 5));
      case 2: case 3: return numeric(0, 6, 0);
      case 4: return "?";
      default: return "*";
    }
  }

  std::string expression(std::int64_t year) {
    const bool seconds = chance(30);
    const bool years = chance(10);
    std::string s;
    if (seconds) s += (chance(30) ? std::string("0") : numeric(0, 59, 20)) + " ";
    s += (chance(30) ? std::string("*/") + std::to_string(uniform(1, 30)) : numeric(0, 59, 10)) + " ";
    s += hours() + " " + day_of_month() + " " + (chance(80) ? std::string("*") : numeric(1, 12, 0)) + " " +
         day_of_week();
    if (years) {
      // Years exist just in the seven-field form. Without a leading seconds field, five fields
      // plus a year would be six, and the minutes would be read as seconds.
      if (!seconds) s = "0 " + s;
      // The clamp keeps years within what the parser accepts: a start in 1970 could otherwise draw
      // 1969.
      s += " " + std::to_string(std::clamp<std::int64_t>(year + uniform(-1, 2), 1970, 2099));
    }
    return s;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// Seconds east of UTC in the current process zone at instant t, such as -18000 for New York in
// winter.
std::int64_t offset_at(std::int64_t t) {
  const std::time_t tt = t;
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

// The zone's offset changes between 1995 and 2037, found hour by hour.
std::vector<std::int64_t> transitions() {
  std::vector<std::int64_t> out;
  const std::int64_t from = 788918400, to = 2145916800;
  for (std::int64_t t = from, off = offset_at(t); t < to; t += 3600) {
    const std::int64_t next = offset_at(t + 3600);
    if (next == off) continue;
    // The offset at lo is the old one and at hi it differs. Halving keeps that true until they are
    // one second apart, which leaves hi as the first second after the change.
    std::int64_t lo = t, hi = t + 3600;
    while (hi - lo > 1) (offset_at(lo + (hi - lo) / 2) == off ? lo : hi) = lo + (hi - lo) / 2;
    out.push_back(hi);
    off = next;
  }
  return out;
}

TEST(CronSearch, FastSearchAgreesWithTheLiteralSearch) {
  int compared = 0, none = 0;
  for (const char* zone : {"America/New_York", "Europe/Berlin", "Australia/Lord_Howe"}) {
    ScopedTz tz(zone);
    const auto changes = transitions();
    // Two changes a year over 43 years make about 86. A zone missing on the host would yield none,
    // and the test would then pass without trying a single clock change, besides indexing an empty
    // list below.
    ASSERT_GT(changes.size(), 80u) << zone;
    Generator gen(0x6b6f7276616e65 ^ std::hash<std::string_view>{}(zone));
    for (int i = 0; i < kCasesPerZone; ++i) {
      // Half the starts lie within three days of a clock change.
      std::int64_t start = gen.chance(50) ? changes[gen.uniform(0, changes.size() - 1)] + gen.uniform(-3 * 86400, 3 * 86400)
                                          : gen.uniform(0, 2208988800);  // 1970 to 2040
      // An approximate year is enough, since the generator draws from one year before it to two
      // years after.
      const std::int64_t year = 1970 + start / 31556952;
      const std::string text = gen.expression(year);
      const CronExpr e = cron_expr(text);
      Instant after = at_seconds(start) + std::chrono::nanoseconds(gen.uniform(0, 999'999'999));
      // Keep the literal search short: start a little before the answer.
      if (const auto next = e.next_after(after)) {
        const std::int64_t step = e.seconds == std::vector<std::uint32_t>{0} ? 60 : 1;
        // A far answer moves the start to between 1 and 300 steps before it. The new start is
        // still later than the old one and, with at most 999 ms added, still before the answer, so
        // the answer stays the same and the literal search is short.
        if (seconds_of(*next) - start > 300 * step)
          after = *next - std::chrono::seconds(gen.uniform(1, 300) * step) + std::chrono::milliseconds(gen.uniform(0, 999));
      } else {
        ++none;
      }
      // Starts lie about 300 steps or less before an existing answer, so 3000 leaves ample room.
      // The first mismatch ends the test and prints the zone and the expression that caused it.
      ASSERT_TRUE(agrees_with_literal(e, after, 3000)) << zone << " '" << text << "'";
      ++compared;
    }
  }
  EXPECT_GE(compared, 3 * kCasesPerZone);
  // Cases without an answer prove little, so they must stay below a tenth: under 10200 of 102000.
  EXPECT_LT(none, compared / 10);
}

// Never-matching and far answers, compared over the whole bound.
TEST(CronSearch, FarAnswersAgreeWithTheLiteralSearch) {
  ScopedTz tz("America/New_York");
  // Each fires at second 0, so the search goes by minutes, and 2196 days of 1440 minutes make the
  // limit of 3162240. 02:30 on 10 March 2030 falls in the New York clock change and never comes.
  // The last two restrict both day fields, so either one can fire.
  for (const char* text : {"0 0 30 2 *", "0 0 0 1 1 ? 2099", "0 30 2 10 3 ? 2030", "0 0 29 2 1", "0 0 13 * 5"}) {
    EXPECT_TRUE(agrees_with_literal(cron_expr(text), utc("2029-03-10T01:00:00Z"), 3'162'240)) << text;
  }
}

}  // namespace
}  // namespace korvane::cron
