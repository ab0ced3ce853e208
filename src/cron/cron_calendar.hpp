// Calendar arithmetic and local-time lookups behind the cron schedule
// language: proleptic Gregorian dates as day counts, and the host zone's UTC
// offset at an instant or the instants of a local wall-clock time.
#pragma once

#include <cstdint>
#include <optional>

namespace korvane::cron {

struct CivilDate {
  std::int64_t year;
  std::uint32_t month;  // 1-12
  std::uint32_t day;    // 1-31
};

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// Days since 1970-01-01 and back.
constexpr std::int64_t days_from_civil(std::int64_t y, std::uint32_t month, std::uint32_t day) {
  const std::int64_t m = month, d = day;
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Sunday 0 ... Saturday 6.
constexpr std::uint32_t weekday_from_days(std::int64_t z) { return static_cast<std::uint32_t>(floor_mod(z + 4, 7)); }

constexpr std::uint32_t days_in_month(std::int64_t y, std::uint32_t m) {
  constexpr std::uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// The weekday (Monday to Friday) nearest to day `n` of the month, never
// leaving it; a day past the month's end stands for its last day.
std::uint32_t nearest_weekday(std::int64_t year, std::uint32_t month, std::uint32_t n);

// The host zone's UTC offset in seconds at a UTC instant (seconds).
std::int64_t utc_offset_at(std::int64_t utc_seconds);

// The instants whose local wall-clock time is `local_seconds` (seconds since
// 1970-01-01 00:00 on the local calendar): none in a gap, two when the
// clocks go back (earlier first).
struct LocalInstants {
  std::optional<std::int64_t> earlier;
  std::optional<std::int64_t> later;
};
LocalInstants local_to_utc(std::int64_t local_seconds);

}  // namespace korvane::cron
