/*
 * Date arithmetic picks the nearest weekday, while local times are turned into instants by trying
 * the zone's nearby offsets and keeping those that prove consistent.
 */
#include "cron/cron_calendar.hpp"

#include <algorithm>
#include <ctime>

namespace korvane::cron {

std::uint32_t nearest_weekday(std::int64_t year, std::uint32_t month, std::uint32_t n) {
  const std::uint32_t last = days_in_month(year, month);
  const std::uint32_t target = std::min(n, last);
  switch (weekday_from_days(days_from_civil(year, month, target))) {
    case 6: return target == 1 ? 3 : target - 1;
    // Sunday the 31st of a 31-day month gives Friday the 29th, since Monday would leave the month.
    case 0: return n < last ? target + 1 : target - 2;
    default: return target;
  }
}

std::int64_t utc_offset_at(std::int64_t utc_seconds) {
  const auto t = static_cast<std::time_t>(utc_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

LocalInstants local_to_utc(std::int64_t local_seconds) {
  // Every offset in force within two days either side; assumes a zone
  // changes its offset at most once a day.
  LocalInstants out;
  for (std::int64_t i = -2; i <= 2; ++i) {
    const std::int64_t offset = utc_offset_at(local_seconds + i * 86400);
    const std::int64_t t = local_seconds - offset;
    // With clocks jumping from 02:00 to 03:00, local 02:30 fails here under both offsets, so a gap
    // yields nothing.
    if (utc_offset_at(t) != offset) continue;
    out.earlier = std::min(out.earlier.value_or(t), t);
    out.later = std::max(out.later.value_or(t), t);
  }
  if (out.later == out.earlier) out.later.reset();
  return out;
}

}  // namespace korvane::cron
