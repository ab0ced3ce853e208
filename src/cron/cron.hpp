// The schedule language of cron jobs: one-shot times and cron expressions of
// five, six or seven fields, read in the host's local time zone (TZ), and the
// search for the next run after an instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::cron {

// Instants are UTC with nanosecond precision.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class ValueKind { Number, Month, Weekday };

struct NthOccurrence {
  std::uint32_t weekday;     // 0-6, Sunday 0
  std::uint32_t occurrence;  // 1-5
  friend bool operator==(const NthOccurrence&, const NthOccurrence&) = default;
};

// A parsed cron expression. Lists are sorted ascending without duplicates.
struct CronExpr {
  std::vector<std::uint32_t> seconds;        // {0} for five fields
  std::vector<std::uint32_t> minutes;
  std::vector<std::uint32_t> hours;
  std::vector<std::uint32_t> days_of_month;  // empty for L, LW and nW
  std::vector<std::uint32_t> months;
  std::vector<std::uint32_t> days_of_week;   // empty for d#n and dL
  std::optional<std::vector<std::uint32_t>> years;  // seven fields only
  std::optional<std::uint32_t> nearest_weekday_day;      // nW
  std::optional<std::uint32_t> last_occurrence_weekday;  // dL
  std::optional<NthOccurrence> nth_occurrence;           // d#n
  bool day_of_month_restricted = false;
  bool day_of_week_restricted = false;
  bool last_day_of_month = false;      // L
  bool last_weekday_of_month = false;  // LW

  // The first matching instant strictly after `after`, found among whole
  // minutes (seconds {0}, at most 2196 days ahead) or whole seconds (at most
  // 732 days ahead) counted in UTC from the local minute or second of
  // `after`, each tested on its own local wall-clock time.
  std::optional<Instant> next_after(Instant after) const;

  friend bool operator==(const CronExpr&, const CronExpr&) = default;
};

using ParsedSchedule = std::variant<Instant, CronExpr>;

// Why a schedule text was refused; the client reports these as its own
// error cases of the same names.
struct InvalidSchedule {
  std::string schedule;
  bool operator==(const InvalidSchedule&) const = default;
};
struct PastSchedule {
  std::string schedule;
  bool operator==(const PastSchedule&) const = default;
};
using ScheduleError = std::variant<InvalidSchedule, PastSchedule>;

// Every malformed text is InvalidSchedule with the text as given.
std::expected<ParsedSchedule, ScheduleError> parse_schedule(std::string_view text);

// The next run of a schedule about to be armed; a one-shot time not after
// `now` (milliseconds) is PastSchedule; a cron expression without a match
// is accepted with no next run.
std::expected<std::optional<Instant>, ScheduleError> validate_schedule(std::string_view text, Instant now);

// The next run strictly after `after` (one-shot times compared in milliseconds).
std::optional<Instant> resolve_next_run(const ParsedSchedule& schedule, Instant after);

std::optional<std::vector<std::uint32_t>> parse_field(std::string_view field, std::uint32_t lowest,
                                                      std::uint32_t highest, ValueKind kind);
std::optional<std::uint32_t> parse_value_token(std::string_view token, ValueKind kind);
// Day names and 0-7, with 7 read as 0 (Sunday).
std::optional<std::uint32_t> parse_weekday_token(std::string_view token);

std::uint32_t last_day_of_month(std::int32_t year, std::uint32_t month);
// Whether the local date of `instant` is the weekday nearest to day `day` of
// its month (never leaving the month; a day past its end means the last day).
bool is_nearest_weekday(Instant instant, std::uint32_t day);

}  // namespace korvane::cron
