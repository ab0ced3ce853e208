// A schedule clock that only moves when the test moves it: timers fire at
// exactly the instants the test chooses, however busy the machine is.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "cron/schedule_clock.hpp"
#include "runtime/select.hpp"

namespace korvane::testing {

class ManualScheduleClock final : public cron::ScheduleClock {
 public:
  explicit ManualScheduleClock(cron::Instant start) : now_(start) {}

  cron::Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Sets the clock forward and wakes every sleeper whose instant it
  // reaches, earliest instant first.
  void advance(std::chrono::nanoseconds by) { advance_to(now() + by); }
  void advance_to(cron::Instant to) {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, to);
    std::vector<std::pair<cron::Instant, std::uint64_t>> due;
    for (const auto& [id, sleeper] : sleepers_)
      if (sleeper.first <= now_) due.emplace_back(sleeper.first, id);
    std::sort(due.begin(), due.end());
    for (const auto& [at, id] : due) {
      sleepers_.at(id).second.cancel();
      sleepers_.erase(id);
    }
  }

  // Waits (bounded) until `count` tasks sleep on the clock, so that a test
  // moves it only after the driver has armed what it expects to fire.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sleepers_.size() >= count; });
  }

  boost::asio::awaitable<bool> sleep_until(cron::Instant at, rt::CancellationToken stop) const override {
    rt::CancellationToken wake;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (at <= now_) co_return !stop.is_cancelled();
      id = next_id_++;
      sleepers_.emplace(id, std::pair(at, wake));
      changed_.notify_all();
    }
    struct Leave {
      const ManualScheduleClock& clock;
      std::uint64_t id;
      ~Leave() {
        std::lock_guard lock(clock.mutex_);
        clock.sleepers_.erase(id);
      }
    } leave{*this, id};
    const auto first = co_await rt::select_biased(stop.on_cancelled(), wake.on_cancelled());
    co_return first.index() == 1 && !stop.is_cancelled();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  cron::Instant now_;
  mutable std::uint64_t next_id_ = 0;
  // Sleeper id (in the order they began) -> its instant and its wake signal.
  mutable std::map<std::uint64_t, std::pair<cron::Instant, rt::CancellationToken>> sleepers_;
};

}  // namespace korvane::testing
