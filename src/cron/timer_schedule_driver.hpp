// The default schedule driver: one timer task per job on the runtime, waiting
// on its clock for the job's next run (computed with the cron schedule
// language) and re-arming a cron expression after every run, from the moment
// it ended.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "cron/schedule_clock.hpp"
#include "cron/schedule_driver.hpp"
#include "runtime/runtime.hpp"

namespace korvane::cron {

class TimerScheduleDriver final : public ScheduleDriver {
 public:
  explicit TimerScheduleDriver(rt::Executor executor,
                               std::shared_ptr<const ScheduleClock> clock = system_schedule_clock());
  // Disposes: no timer outlives its driver.
  ~TimerScheduleDriver() override;
  static std::shared_ptr<TimerScheduleDriver> create(
      rt::Executor executor, std::shared_ptr<const ScheduleClock> clock = system_schedule_clock()) {
    return std::make_shared<TimerScheduleDriver>(std::move(executor), std::move(clock));
  }

  // The handle is the job id. A job id that has a timer already loses it.
  // A schedule that does not parse or has no next run leaves no timer.
  std::string schedule(ScheduleEntry entry) override;
  void cancel(std::string_view handle) override;
  void dispose() override;

  // Jobs whose timer is armed or whose run is in progress.
  std::size_t timer_count() const;
  bool has_timer(std::string_view job_id) const;

  struct Timers;

 private:
  rt::Executor executor_;
  std::shared_ptr<const ScheduleClock> clock_;
  std::shared_ptr<Timers> timers_;
};

}  // namespace korvane::cron
