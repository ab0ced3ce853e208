// Test helpers for the schedule language: a scoped TZ, instants and
// expressions from text, and the check against the literal search.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cron/cron.hpp"
#include "support/cron_literal_search.hpp"

namespace korvane::cron::testing {

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

// An RFC 3339 text (with zone) as an instant.
inline Instant utc(std::string_view text) {
  auto parsed = parse_schedule(text);
  EXPECT_TRUE(parsed && std::holds_alternative<Instant>(*parsed)) << text;
  return parsed && std::holds_alternative<Instant>(*parsed) ? std::get<Instant>(*parsed) : Instant{};
}

inline CronExpr cron_expr(std::string_view text) {
  auto parsed = parse_schedule(text);
  EXPECT_TRUE(parsed && std::holds_alternative<CronExpr>(*parsed)) << text;
  return parsed && std::holds_alternative<CronExpr>(*parsed) ? std::get<CronExpr>(*parsed) : CronExpr{};
}

// Whether the fast search agrees with the literal one from `after`. The
// literal search needs to run only up to the fast answer: it agrees exactly
// when no earlier candidate matches and the answer does.
inline ::testing::AssertionResult agrees_with_literal(const CronExpr& e, Instant after,
                                                      std::int64_t none_limit) {
  const auto fast = e.next_after(after);
  const SearchGrid g = literal_grid(e, after);
  const std::int64_t limit = fast ? (seconds_of(*fast) - g.first) / g.step + 1 : none_limit;
  const auto literal = literal_next_after(e, after, limit);
  if (fast == literal) return ::testing::AssertionSuccess();
  auto show = [](const std::optional<Instant>& t) { return t ? std::to_string(seconds_of(*t)) : std::string("none"); };
  return ::testing::AssertionFailure() << "after " << seconds_of(after) << ": fast " << show(fast) << ", literal "
                                       << show(literal);
}

}  // namespace korvane::cron::testing
