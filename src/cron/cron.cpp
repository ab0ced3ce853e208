#include "cron/cron.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <limits>
#include <ctime>
#include <string>

#include "cron/cron_calendar.hpp"
#include "util/text.hpp"

namespace korvane::cron {
namespace {

using std::int64_t;
using std::uint32_t;
using std::uint64_t;

constexpr int64_t kDay = 86400;
constexpr int64_t kNanos = 1'000'000'000;

// ---- parsing -------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals3(std::string_view a, std::string_view b) { return a.size() == 3 && upper_ascii(a) == b; }

// Decimal digits with an optional leading "+", fitting in 32 bits.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_on(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

std::vector<std::string_view> split_whitespace(std::string_view s) { return util::split_unicode_whitespace(s); }

std::vector<uint32_t> iota(uint32_t lo, uint32_t hi) {
  std::vector<uint32_t> out;
  for (uint64_t v = lo; v <= hi; ++v) out.push_back(static_cast<uint32_t>(v));
  return out;
}

void sort_unique(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool parse_day_of_month(std::string_view field, CronExpr& e) {
  const std::string up = upper_ascii(field);
  if (up == "LW") {
    e.last_weekday_of_month = true;
  } else if (up == "L") {
    e.last_day_of_month = true;
  } else if (up.ends_with('W')) {
    const auto day = parse_u32(std::string_view(up).substr(0, up.size() - 1));
    if (!day || *day < 1 || *day > 31) return false;
    e.nearest_weekday_day = day;
  } else if (auto days = parse_field(field, 1, 31, ValueKind::Number)) {
    e.days_of_month = std::move(*days);
  } else {
    return false;
  }
  return true;
}

bool parse_day_of_week(std::string_view field, CronExpr& e) {
  const std::string up = upper_ascii(field);
  const std::string_view u = up;
  if (const auto hash = u.find('#'); hash != std::string_view::npos) {
    const auto weekday = parse_weekday_token(u.substr(0, hash));
    const auto nth = parse_u32(u.substr(hash + 1));
    if (!weekday || !nth || *nth < 1 || *nth > 5) return false;
    e.nth_occurrence = NthOccurrence{*weekday, *nth};
  } else if (u.ends_with('L')) {
    const auto weekday = parse_weekday_token(u.substr(0, u.size() - 1));
    if (!weekday) return false;
    e.last_occurrence_weekday = weekday;
  } else {
    auto days = (u == "?" || u == "*") ? std::optional(iota(0, 7)) : parse_field(field, 0, 7, ValueKind::Weekday);
    if (!days) return false;
    for (auto& d : *days) d %= 7;
    sort_unique(*days);
    e.days_of_week = std::move(*days);
  }
  return true;
}

bool restricted(std::string_view field) { return field != "*" && field != "?"; }

std::optional<CronExpr> parse_cron(std::string_view text) {
  const auto fields = split_whitespace(text);
  if (fields.size() < 5 || fields.size() > 7) return std::nullopt;
  const std::size_t o = fields.size() == 5 ? 0 : 1;
  const std::string_view second = o == 0 ? "0" : fields[0];
  const std::string_view dom = fields[o + 2], dow = fields[o + 4];

  CronExpr e;
  auto field = [](std::vector<uint32_t>& out, std::string_view f, uint32_t lo, uint32_t hi, ValueKind kind) {
    auto v = parse_field(f, lo, hi, kind);
    if (v) out = std::move(*v);
    return v.has_value();
  };
  if (!field(e.seconds, second, 0, 59, ValueKind::Number) || !field(e.minutes, fields[o], 0, 59, ValueKind::Number) ||
      !field(e.hours, fields[o + 1], 0, 23, ValueKind::Number) || !parse_day_of_month(dom, e) ||
      !field(e.months, fields[o + 3], 1, 12, ValueKind::Month) || !parse_day_of_week(dow, e))
    return std::nullopt;
  if (fields.size() == 7) {
    e.years.emplace();
    if (!field(*e.years, fields[6], 1970, 2099, ValueKind::Number)) return std::nullopt;
  }
  e.day_of_month_restricted = restricted(dom);
  e.day_of_week_restricted = restricted(dow);
  return e;
}

// ---- one-shot times --------------------------------------------------------

bool has_one_shot_shape(std::string_view s) {
  const std::size_t n = s.size();
  auto digits = [&](std::size_t i, std::size_t count) {
    for (std::size_t k = i; k < i + count; ++k)
      if (k >= n || !is_digit(s[k])) return false;
    return true;
  };
  if (!digits(0, 4) || n < 10 || s[4] != '-' || !digits(5, 2) || s[7] != '-' || !digits(8, 2)) return false;
  if (n == 10) return true;
  if ((s[10] != 'T' && s[10] != ' ') || !digits(11, 2) || n < 16 || s[13] != ':' || !digits(14, 2)) return false;
  std::size_t i = 16;
  if (i < n && s[i] == ':' && digits(i + 1, 2)) {
    i += 3;
    if (i < n && s[i] == '.' && digits(i + 1, 1)) {
      for (++i; i < n && is_digit(s[i]);) ++i;
    }
  }
  if (i == n) return true;
  if (s[i] == 'Z') return i + 1 == n;
  return (s[i] == '+' || s[i] == '-') && n - i == 6 && digits(i + 1, 2) && s[i + 3] == ':' && digits(i + 4, 2);
}

int64_t number_at(std::string_view s, std::size_t pos, std::size_t len) {
  int64_t v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// The pieces of a text already known to have the one-shot shape.
struct OneShotFields {
  int64_t days = 0;  // the date as days since 1970-01-01
  bool has_time = false;
  int64_t time_of_day = 0;  // seconds, a leap second 60 carried over
  bool has_seconds = false;
  int64_t nanos = 0;
  std::optional<int64_t> offset;  // seconds east of UTC
};

std::optional<OneShotFields> split_one_shot(std::string_view s) {
  OneShotFields f;
  const int64_t year = number_at(s, 0, 4);
  const auto month = static_cast<uint32_t>(number_at(s, 5, 2));
  const auto day = static_cast<uint32_t>(number_at(s, 8, 2));
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  f.days = days_from_civil(year, month, day);
  if (s.size() == 10) return f;

  f.has_time = true;
  const int64_t hour = number_at(s, 11, 2), minute = number_at(s, 14, 2);
  int64_t second = 0;
  std::size_t i = 16;
  if (i < s.size() && s[i] == ':') {
    f.has_seconds = true;
    second = number_at(s, 17, 2);
    i = 19;
    if (i < s.size() && s[i] == '.') {
      std::size_t digits = 0;
      for (++i; i < s.size() && is_digit(s[i]); ++i, ++digits)
        if (digits < 9) f.nanos = f.nanos * 10 + (s[i] - '0');
      for (; digits < 9; ++digits) f.nanos *= 10;
    }
  }
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  f.time_of_day = hour * 3600 + minute * 60 + second;
  if (i < s.size() && s[i] == 'Z') {
    f.offset = 0;
  } else if (i < s.size()) {
    const int64_t oh = number_at(s, i + 1, 2), om = number_at(s, i + 4, 2);
    if (oh > 23 || om > 59) return std::nullopt;
    f.offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  return f;
}

std::optional<Instant> make_instant(int64_t seconds, int64_t nanos) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanos - 1;
  if (seconds < -kMax || seconds > kMax) return std::nullopt;
  return Instant(std::chrono::nanoseconds(seconds * kNanos + nanos));
}

std::optional<Instant> read_one_shot(std::string_view s) {
  const auto f = split_one_shot(s);
  if (!f) return std::nullopt;
  if (!f->has_time) return make_instant(f->days * kDay, 0);  // a bare date: midnight UTC
  const int64_t wall = f->days * kDay + f->time_of_day;
  if (f->offset) {
    if (!f->has_seconds) return std::nullopt;  // a zone needs seconds
    return make_instant(wall - *f->offset, f->nanos);
  }
  // Local wall-clock time: none in a gap; of two, the smaller UTC offset,
  // which is the later instant.
  const auto at = local_to_utc(wall);
  const auto t = at.later ? at.later : at.earlier;
  if (!t) return std::nullopt;
  return make_instant(*t, f->nanos);
}

int64_t floor_millis(Instant t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

// ---- the next-run search ---------------------------------------------------

// The search's helpers answer "none" with a sentinel value, not an empty
// std::optional: clang 19 at -O1 (the sanitizer builds) read the flag of
// those empty optionals as set once they were inlined into next_local, and
// the search then missed matches, depending on the address layout.
constexpr uint32_t kNoBit = 64;

// Next set bit at or after `from`, or kNoBit.
template <class Mask>
uint32_t next_bit(Mask mask, uint32_t from) {
  if (from >= sizeof(Mask) * 8) return kNoBit;
  const Mask rest = static_cast<Mask>(mask >> from << from);
  if (rest == 0) return kNoBit;
  return static_cast<uint32_t>(std::countr_zero(rest));
}

template <class Mask>
Mask mask_of(const std::vector<uint32_t>& values, uint32_t bias = 0) {
  Mask m = 0;
  for (const auto v : values) m |= Mask{1} << (v - bias);
  return m;
}

// The expression as bit sets, and the calendar rules of its fields on the
// local (wall-clock) time line, where no zone is involved.
class Matcher {
 public:
  explicit Matcher(const CronExpr& e)
      : e_(e),
        seconds_(mask_of<uint64_t>(e.seconds)),
        minutes_(mask_of<uint64_t>(e.minutes)),
        hours_(mask_of<uint32_t>(e.hours)),
        days_(mask_of<uint32_t>(e.days_of_month)),
        months_(mask_of<uint16_t>(e.months)),
        weekdays_(mask_of<uint8_t>(e.days_of_week)) {
    if (e.years)
      for (const auto y : *e.years) years_[(y - 1970) / 64] |= uint64_t{1} << ((y - 1970) % 64);
  }

  // The first local time in [from, to] (seconds on the local time line)
  // whose fields all match.
  std::optional<int64_t> next_local(int64_t from, int64_t to) const {
    int64_t day = floor_div(from, kDay);
    int64_t tod = from - day * kDay;
    while (day * kDay <= to) {
      const CivilDate c = civil_from_days(day);
      if (!year_matches(c.year)) {
        const auto y = next_year(c.year);
        if (!y) return std::nullopt;
        day = days_from_civil(*y, 1, 1), tod = 0;
        continue;
      }
      if (!(months_ >> c.month & 1)) {
        const uint32_t m = next_bit(months_, c.month);
        day = m != kNoBit ? days_from_civil(c.year, m, 1) : days_from_civil(c.year + 1, 1, 1), tod = 0;
        continue;
      }
      if (day_matches(c, weekday_from_days(day))) {
        if (const int64_t t = next_time_of_day(tod); t != kNoTime) {
          const int64_t w = day * kDay + t;
          return w <= to ? std::optional(w) : std::nullopt;
        }
      }
      ++day, tod = 0;
    }
    return std::nullopt;
  }

  bool day_matches(const CivilDate& c, uint32_t weekday) const {
    const uint32_t last = days_in_month(c.year, c.month);
    const bool dom = (e_.last_day_of_month && c.day == last) ||
                     (e_.last_weekday_of_month && c.day == nearest_weekday(c.year, c.month, last)) ||
                     (e_.nearest_weekday_day && c.day == nearest_weekday(c.year, c.month, *e_.nearest_weekday_day)) ||
                     (days_ >> c.day & 1);
    // The last such weekday: a week later is another month, by the calendar.
    const bool dow = (e_.last_occurrence_weekday && weekday == *e_.last_occurrence_weekday && c.day + 7 > last) ||
                     (e_.nth_occurrence && weekday == e_.nth_occurrence->weekday &&
                      (c.day - 1) / 7 + 1 == e_.nth_occurrence->occurrence) ||
                     (weekdays_ >> weekday & 1);
    if (e_.day_of_month_restricted && e_.day_of_week_restricted) return dom || dow;
    if (e_.day_of_month_restricted) return dom;
    if (e_.day_of_week_restricted) return dow;
    return true;
  }

 private:
  bool year_matches(int64_t y) const {
    if (!e_.years) return true;
    if (y < 1970 || y > 2099) return false;
    const auto i = static_cast<uint32_t>(y - 1970);
    return years_[i / 64] >> (i % 64) & 1;
  }
  std::optional<int64_t> next_year(int64_t after) const {
    for (int64_t y = std::max<int64_t>(after + 1, 1970); y <= 2099; ++y)
      if (year_matches(y)) return y;
    return std::nullopt;
  }

  // The first time of day at or after `tod` whose hour, minute and second
  // match, or kNoTime.
  static constexpr int64_t kNoTime = -1;
  int64_t next_time_of_day(int64_t tod) const {
    auto h = static_cast<uint32_t>(tod / 3600), m = static_cast<uint32_t>(tod / 60 % 60),
         s = static_cast<uint32_t>(tod % 60);
    auto at = [](uint32_t hh, uint32_t mm, uint32_t ss) { return int64_t{hh} * 3600 + int64_t{mm} * 60 + ss; };
    const uint32_t first_m = next_bit(minutes_, 0), first_s = next_bit(seconds_, 0);
    if (hours_ >> h & 1) {
      if (minutes_ >> m & 1)
        if (const uint32_t ns = next_bit(seconds_, s); ns != kNoBit) return at(h, m, ns);
      if (const uint32_t nm = next_bit(minutes_, m + 1); nm != kNoBit) return at(h, nm, first_s);
    }
    if (const uint32_t nh = next_bit(hours_, h + 1); nh != kNoBit) return at(nh, first_m, first_s);
    return kNoTime;
  }

  const CronExpr& e_;
  uint64_t seconds_, minutes_;
  uint32_t hours_, days_;
  uint16_t months_;
  uint8_t weekdays_;
  std::array<uint64_t, 3> years_{};
};

// The first instant in (from, to] whose UTC offset differs from `offset`,
// the offset at `from`. Probes once a day, so it assumes the zone changes its
// offset at most once in any 24 hours.
std::optional<int64_t> first_offset_change(int64_t from, int64_t to, int64_t offset) {
  for (int64_t lo = from; lo < to;) {
    int64_t hi = std::min(lo + kDay, to);
    if (utc_offset_at(hi) == offset) {
      lo = hi;
      continue;
    }
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      (utc_offset_at(mid) == offset ? lo : hi) = mid;
    }
    return hi;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint32_t>> parse_field(std::string_view field, uint32_t lowest, uint32_t highest,
                                                 ValueKind kind) {
  if (field == "?") return iota(lowest, highest);
  std::vector<uint32_t> values;
  for (const auto item : split_on(field, ',')) {
    if (item.empty()) return std::nullopt;
    const auto slash = item.find('/');
    const std::string_view range = item.substr(0, slash);
    uint32_t step = 1;
    if (slash != std::string_view::npos) {
      const auto s = parse_u32(item.substr(slash + 1));
      if (!s || *s == 0) return std::nullopt;
      step = *s;
    }
    uint32_t low = lowest, high = highest;
    if (range != "*") {
      const auto dash = range.find('-');
      if (dash == std::string_view::npos && slash != std::string_view::npos) return std::nullopt;
      const auto lo = parse_value_token(range.substr(0, dash), kind);
      const auto hi = dash == std::string_view::npos ? lo : parse_value_token(range.substr(dash + 1), kind);
      if (!lo || !hi) return std::nullopt;
      low = *lo, high = *hi;
    }
    if (low < lowest || low > high || high > highest) return std::nullopt;
    for (uint64_t v = low; v <= high; v += step) values.push_back(static_cast<uint32_t>(v));
  }
  sort_unique(values);
  return values;
}

std::optional<uint32_t> parse_value_token(std::string_view token, ValueKind kind) {
  static constexpr std::string_view kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  switch (kind) {
    case ValueKind::Weekday: return parse_weekday_token(token);
    case ValueKind::Month:
      for (uint32_t i = 0; i < 12; ++i)
        if (iequals3(token, kMonths[i])) return i + 1;
      [[fallthrough]];
    case ValueKind::Number: break;
  }
  return parse_u32(token);
}

std::optional<uint32_t> parse_weekday_token(std::string_view token) {
  static constexpr std::string_view kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  for (uint32_t i = 0; i < 7; ++i)
    if (iequals3(token, kDays[i])) return i;
  const auto v = parse_u32(token);
  if (!v || *v > 7) return std::nullopt;
  return *v % 7;
}

uint32_t last_day_of_month(int32_t year, uint32_t month) { return days_in_month(year, month); }

bool is_nearest_weekday(Instant instant, uint32_t day) {
  const int64_t t = std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count();
  const CivilDate c = civil_from_days(floor_div(t + utc_offset_at(t), kDay));
  return c.day == nearest_weekday(c.year, c.month, day);
}

std::optional<Instant> CronExpr::next_after(Instant after) const {
  // Candidates: whole minutes (or seconds) counted in UTC from the local
  // minute (or second) of `after`, each tested on its own local time. The
  // search walks spans of constant UTC offset; within one the local time line
  // is the UTC one shifted, so the fields can be matched on the calendar.
  const bool by_minute = seconds == std::vector<uint32_t>{0};
  const int64_t step = by_minute ? 60 : 1;
  const int64_t count = by_minute ? 3'162'240 : 63'244'800;
  const int64_t now = std::chrono::floor<std::chrono::seconds>(after).time_since_epoch().count();
  const int64_t first = by_minute ? now - floor_mod(now + utc_offset_at(now), 60) + 60 : now + 1;
  const int64_t last = first + (count - 1) * step;

  const Matcher matcher(*this);
  // Offsets stay within a day or so of UTC: a span that finds no match up to
  // that far past the bound means no later span can.
  constexpr int64_t kOffsetSpan = 3 * kDay;
  for (int64_t g = first; g <= last;) {
    const int64_t offset = utc_offset_at(g);
    const int64_t local = g + offset;
    std::optional<int64_t> match;
    // Minute candidates off the local minute (odd historical offsets) cannot
    // match second 0 while this offset lasts.
    if (!by_minute || floor_mod(local, 60) == 0) {
      if (const auto w = matcher.next_local(local, last + offset)) match = *w - offset;
    }
    if (!match && !matcher.next_local(local - kOffsetSpan, last + kOffsetSpan)) return std::nullopt;
    const auto change = first_offset_change(g, match.value_or(last), offset);
    if (!change) return match ? make_instant(*match, 0) : std::nullopt;
    g += (*change - g + step - 1) / step * step;
  }
  return std::nullopt;
}

std::expected<ParsedSchedule, ScheduleError> parse_schedule(std::string_view text) {
  const auto invalid = [&] { return std::unexpected(ScheduleError(InvalidSchedule{std::string(text)})); };
  if (!util::is_valid_utf8(text)) return invalid();
  const std::string_view s = util::trim_unicode_whitespace(text);
  if (has_one_shot_shape(s)) {
    if (const auto t = read_one_shot(s)) return *t;
    return invalid();
  }
  if (auto e = parse_cron(s)) return std::move(*e);
  return invalid();
}

std::optional<Instant> resolve_next_run(const ParsedSchedule& schedule, Instant after) {
  if (const auto* e = std::get_if<CronExpr>(&schedule)) return e->next_after(after);
  const Instant at = std::get<Instant>(schedule);
  if (floor_millis(at) > floor_millis(after)) return at;
  return std::nullopt;
}

std::expected<std::optional<Instant>, ScheduleError> validate_schedule(std::string_view text, Instant now) {
  auto parsed = parse_schedule(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const auto next = resolve_next_run(*parsed, now);
  if (!next && std::holds_alternative<Instant>(*parsed))
    return std::unexpected(ScheduleError(PastSchedule{std::string(text)}));
  return next;
}

}  // namespace korvane::cron
