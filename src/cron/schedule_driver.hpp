// The timer service behind a VM's cron jobs: the cron manager hands it one
// entry per job (id, schedule text, the run to perform) and it decides when
// each run happens. Shared by reference counting; callable from any task.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace korvane::cron {

// Performs one run of a job each time it is called and the result awaited.
// Called from the driver's tasks, possibly on several threads; the driver
// keeps the callable alive until each run it started has ended.
using ScheduleCallback = std::function<boost::asio::awaitable<void>()>;

struct ScheduleEntry {
  std::string job_id;
  std::string schedule;  // a schedule text (see cron.hpp)
  ScheduleCallback callback;
};

class ScheduleDriver {
 public:
  virtual ~ScheduleDriver() = default;
  // Takes the entry over and gives the timer handle that cancels it.
  virtual std::string schedule(ScheduleEntry entry) = 0;
  // Stops the timer of `handle`, if any; a run in progress finishes.
  virtual void cancel(std::string_view handle) = 0;
  // Stops every timer; runs in progress finish and nothing fires afterwards.
  virtual void dispose() = 0;
};

}  // namespace korvane::cron
