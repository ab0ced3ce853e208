// The next-run search as plainly written: every candidate minute (or second)
// in turn, each tested on its own local wall clock. The fast search must give
// exactly its answers; tests and the benchmark measure against it.
#pragma once

#include <algorithm>
#include <ctime>
#include <optional>
#include <vector>

#include "cron/cron.hpp"

namespace korvane::cron::testing {

inline Instant at_seconds(std::int64_t s) { return Instant(std::chrono::seconds(s)); }
inline std::int64_t seconds_of(Instant t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

inline bool has(const std::vector<std::uint32_t>& v, std::int64_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// One candidate tested as written: every field on its own local wall clock.
inline bool literal_matches(const CronExpr& e, std::int64_t t) {
  const std::time_t tt = t;
  std::tm tm{};
  localtime_r(&tt, &tm);
  const std::int64_t year = tm.tm_year + 1900;
  const auto month = static_cast<std::uint32_t>(tm.tm_mon + 1), day = static_cast<std::uint32_t>(tm.tm_mday);
  const auto weekday = static_cast<std::uint32_t>(tm.tm_wday);
  if (!has(e.seconds, tm.tm_sec) || !has(e.minutes, tm.tm_min) || !has(e.hours, tm.tm_hour) || !has(e.months, month))
    return false;
  if (e.years && !has(*e.years, year)) return false;
  const std::uint32_t last = last_day_of_month(static_cast<std::int32_t>(year), month);
  const Instant instant = at_seconds(t);
  const bool dom = (e.last_day_of_month && day == last) ||
                   (e.last_weekday_of_month && is_nearest_weekday(instant, last)) ||
                   (e.nearest_weekday_day && is_nearest_weekday(instant, *e.nearest_weekday_day)) ||
                   has(e.days_of_month, day);
  const bool dow = (e.last_occurrence_weekday && weekday == *e.last_occurrence_weekday && day + 7 > last) ||
                   (e.nth_occurrence && weekday == e.nth_occurrence->weekday &&
                    (day - 1) / 7 + 1 == e.nth_occurrence->occurrence) ||
                   has(e.days_of_week, weekday);
  if (e.day_of_month_restricted && e.day_of_week_restricted) return dom || dow;
  if (e.day_of_month_restricted) return dom;
  if (e.day_of_week_restricted) return dow;
  return true;
}

struct SearchGrid {
  std::int64_t first, step, count;
};

// Candidates of the literal search: the local minute (or second) of `after`
// in its own offset, plus one step, then `count` steps in UTC.
inline SearchGrid literal_grid(const CronExpr& e, Instant after) {
  const bool by_minute = e.seconds == std::vector<std::uint32_t>{0};
  const std::int64_t now = seconds_of(after);
  const std::time_t tt = now;
  std::tm tm{};
  localtime_r(&tt, &tm);
  const std::int64_t local = now + tm.tm_gmtoff;
  const std::int64_t first = by_minute ? now - (local % 60 + 60) % 60 + 60 : now + 1;
  return {first, by_minute ? 60 : 1, by_minute ? 3'162'240 : 63'244'800};
}

// The literal search, stopped after `limit` candidates when given.
inline std::optional<Instant> literal_next_after(const CronExpr& e, Instant after,
                                                 std::optional<std::int64_t> limit = std::nullopt) {
  const SearchGrid g = literal_grid(e, after);
  const std::int64_t count = std::min(g.count, limit.value_or(g.count));
  for (std::int64_t k = 0; k < count; ++k) {
    const std::int64_t c = g.first + k * g.step;
    if (literal_matches(e, c)) return at_seconds(c);
  }
  return std::nullopt;
}

}  // namespace korvane::cron::testing
