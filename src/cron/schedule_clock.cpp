/*
 * The production clock turns a wall-clock deadline into one timer wait raced against cancellation.
 */
#include "cron/schedule_clock.hpp"

#include <algorithm>
#include <chrono>

#include "runtime/select.hpp"
#include "runtime/time.hpp"

namespace korvane::cron {
namespace {

class SystemScheduleClock final : public ScheduleClock {
 public:
  Instant now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

  // The wall-clock distance waited on the runtime's monotonic timer.
  boost::asio::awaitable<bool> sleep_until(Instant at, rt::CancellationToken stop) const override {
    // A time already past waits zero rather than a negative duration.
    const auto delay = std::max(at - now(), std::chrono::nanoseconds::zero());
    const auto first =
        co_await rt::select(stop.on_cancelled(), rt::after(std::chrono::duration_cast<rt::Clock::duration>(delay)));
    // Index 1 is the timer; the extra check lets a cancellation that arrives alongside it win.
    co_return first.index() == 1 && !stop.is_cancelled();
  }
};

}  // namespace

// Callers share one stateless instance, built on the first call.
std::shared_ptr<const ScheduleClock> system_schedule_clock() {
  static const auto clock = std::make_shared<const SystemScheduleClock>();
  return clock;
}

}  // namespace korvane::cron
