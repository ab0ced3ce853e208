// Next-run search: the skipping search beside the literal stepping one, for
// typical and never-matching five- and six-field expressions, in a zone with
// clock changes. Every fast search should stay under 1 ms.
#include <cstdlib>
#include <ctime>

#include <benchmark/benchmark.h>

#include "cron/cron.hpp"
#include "support/cron_literal_search.hpp"

namespace cron = korvane::cron;

namespace {

// The name is more than a label: its first letter and a "never" ending decide how often the
// literal search runs.
struct Expr {
  const char* name;
  const char* text;
};
constexpr Expr kExprs[] = {
    {"five/typical", "*/5 9-17 * * MON-FRI"},
    {"five/never", "0 0 30 2 *"},
    {"five/leap-monday", "0 12 29 2 1"},
    {"five/5L", "30 2 * * 5L"},
    {"six/typical", "*/10 * 9-17 * * MON-FRI"},
    {"six/never", "*/10 0 0 30 2 ?"},
    {"six/yearly", "*/30 30 2 1 1 ?"},
};

// Expects valid cron text; a schedule of another kind makes std::get throw.
cron::CronExpr parse(const char* text) { return std::get<cron::CronExpr>(*cron::parse_schedule(text)); }

// The static initializer sets the zone once, on the first call, and tzset makes the C library read
// it.
cron::Instant start() {
  static const bool tz = [] {
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    return true;
  }();
  (void)tz;
  // This is 03:04:05 UTC, which is still 22:04:05 on 1 January in New York.
  return cron::Instant(std::chrono::seconds(1893553445));  // 2030-01-02
}

void fast(benchmark::State& state, const char* text) {
  const auto e = parse(text);
  auto after = start();
  for (auto _ : state) {
    auto next = e.next_after(after);
    benchmark::DoNotOptimize(next);
    // At 2 h 11 min 59 s a step, about 3,980 iterations cover a year.
    after += std::chrono::seconds(7919);  // walk through the year and its clock changes
  }
}

// Keeps the start fixed, unlike fast(), so its few iterations repeat the same search.
void literal(benchmark::State& state, const char* text) {
  const auto e = parse(text);
  const auto after = start();
  for (auto _ : state) {
    auto next = cron::testing::literal_next_after(e, after);
    benchmark::DoNotOptimize(next);
  }
}

void parse_schedule(benchmark::State& state) {
  for (auto _ : state) {
    auto p = cron::parse_schedule("*/10 0-30/3 9-17 ? JAN-MAR MON-FRI");
    benchmark::DoNotOptimize(p);
  }
}

// Initializing this constant registers the benchmarks before main runs them.
const bool registered = [] {
  for (const auto& e : kExprs) {
    benchmark::RegisterBenchmark((std::string("fast/") + e.name).c_str(), fast, e.text)->Unit(benchmark::kMicrosecond);
    // Fixed counts replace the library's own choice: "six/never" runs once, the others,
    // "five/never" included, three times.
    benchmark::RegisterBenchmark((std::string("literal/") + e.name).c_str(), literal, e.text)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(e.name[0] == 's' && std::string_view(e.name).ends_with("never") ? 1 : 3);
  }
  benchmark::RegisterBenchmark("parse_schedule", parse_schedule);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
