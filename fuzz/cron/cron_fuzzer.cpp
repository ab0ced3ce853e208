// Schedule texts from outside: parsing never fails other than with
// InvalidSchedule carrying the text, and the next run of whatever parses lies
// strictly after the start, on the search's grid and within its bound.
// Input: one byte choosing the zone, eight bytes of start instant, the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <variant>

#include "cron/cron.hpp"

namespace cron = korvane::cron;

namespace {

void set_zone(std::uint8_t which) {
  static int current = -1;
  static constexpr const char* kZones[] = {"UTC", "America/New_York", "Europe/Berlin", "Australia/Lord_Howe"};
  const int z = which % 4;
  if (z == current) return;
  ::setenv("TZ", kZones[z], 1);
  ::tzset();
  current = z;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  set_zone(data[0]);
  std::int64_t raw = 0;
  std::memcpy(&raw, data + 1, 8);
  // Any instant from 1900 to 2200, to the nanosecond.
  const std::int64_t from = -2208988800, span = 7258118400 - from;
  const auto bits = static_cast<std::uint64_t>(raw);
  const cron::Instant after = cron::Instant(std::chrono::seconds(from + static_cast<std::int64_t>(bits % span))) +
                              std::chrono::nanoseconds(bits % 1'000'000'000);
  const std::string_view text(reinterpret_cast<const char*>(data + 9), size - 9);

  const auto parsed = cron::parse_schedule(text);
  if (!parsed) {
    check(parsed.error() == cron::ScheduleError(cron::InvalidSchedule{std::string(text)}));
    return 0;
  }
  const auto next = cron::resolve_next_run(*parsed, after);
  if (const auto* e = std::get_if<cron::CronExpr>(&*parsed); e && next) {
    const bool by_minute = e->seconds == std::vector<std::uint32_t>{0};
    check(*next > after);
    check(*next - after <= std::chrono::days(by_minute ? 2197 : 733));
    check(next->time_since_epoch() % std::chrono::seconds(1) == std::chrono::nanoseconds(0));
  }
  const auto validated = cron::validate_schedule(text, after);
  check(validated ? *validated == next : std::holds_alternative<cron::PastSchedule>(validated.error()));
  return 0;
}
