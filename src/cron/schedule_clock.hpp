// The time a schedule driver reads and waits on: the system clock in
// production; tests give the driver a clock they move by hand, so the timer
// behaviour is checked without depending on how busy the machine is.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "cron/cron.hpp"
#include "runtime/cancellation.hpp"

namespace korvane::cron {

class ScheduleClock {
 public:
  virtual ~ScheduleClock() = default;
  virtual Instant now() const = 0;
  // Waits until the clock reads `at` or later: true then, false when `stop`
  // is cancelled first.
  virtual boost::asio::awaitable<bool> sleep_until(Instant at, rt::CancellationToken stop) const = 0;
};

// The system clock, waited on with the runtime's timers.
std::shared_ptr<const ScheduleClock> system_schedule_clock();

}  // namespace korvane::cron
