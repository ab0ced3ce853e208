#include "cron/timer_schedule_driver.hpp"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "cron/cron.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/task.hpp"

namespace korvane::cron {

// Job id -> the token of its current timer. Each timer also carries a serial
// number of its own, so a timer that ends removes its job's entry only while
// that entry is still its own, never the entry of a timer that replaced it.
struct TimerScheduleDriver::Timers {
  struct Armed {
    rt::CancellationToken token;
    std::uint64_t serial;
  };

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::mutex mutex;
  std::unordered_map<std::string, Armed, Hash, std::equal_to<>> map;
  std::uint64_t next_serial = 0;

  // Enters a new timer for `id`; gives its serial and the replaced token.
  std::pair<std::uint64_t, std::optional<rt::CancellationToken>> replace(const std::string& id,
                                                                         rt::CancellationToken token) {
    std::lock_guard lock(mutex);
    const std::uint64_t serial = ++next_serial;
    auto [it, inserted] = map.try_emplace(id, Armed{token, serial});
    if (inserted) return {serial, std::nullopt};
    auto old = std::exchange(it->second, Armed{std::move(token), serial});
    return {serial, std::move(old.token)};
  }

  bool holds(std::string_view id, std::uint64_t serial) const {
    std::lock_guard lock(mutex);
    const auto it = map.find(id);
    return it != map.end() && it->second.serial == serial;
  }

  void remove_own(std::string_view id, std::uint64_t serial) {
    std::lock_guard lock(mutex);
    if (const auto it = map.find(id); it != map.end() && it->second.serial == serial) map.erase(it);
  }

  std::optional<rt::CancellationToken> take(std::string_view id) {
    std::lock_guard lock(mutex);
    const auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    auto token = std::move(it->second.token);
    map.erase(it);
    return token;
  }

  std::vector<rt::CancellationToken> take_all() {
    std::lock_guard lock(mutex);
    std::vector<rt::CancellationToken> tokens;
    for (auto& [id, armed] : map) tokens.push_back(std::move(armed.token));
    map.clear();
    return tokens;
  }
};

namespace {

using Timers = TimerScheduleDriver::Timers;

struct Arming {
  Instant next;
  bool is_cron;
};

// The entry's next run from the clock's now; none (and the job's entry
// removed) when the text does not parse or there is no next run.
std::optional<Arming> arm(Timers& timers, const ScheduleClock& clock, const ScheduleEntry& entry,
                          std::uint64_t serial) {
  const auto parsed = parse_schedule(entry.schedule);
  const auto next = parsed ? resolve_next_run(*parsed, clock.now()) : std::nullopt;
  if (!next) {
    timers.remove_own(entry.job_id, serial);
    return std::nullopt;
  }
  return Arming{*next, std::holds_alternative<CronExpr>(*parsed)};
}

boost::asio::awaitable<void> run_once(const ScheduleEntry& entry) {
  try {
    co_await entry.callback();
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // the task itself is going away
  } catch (...) {
    // The run's own failure ends that run only; the job stays scheduled.
  }
}

// One armed job: wait, run, and for a cron expression arm again after the run.
boost::asio::awaitable<void> timer_task(std::shared_ptr<Timers> timers, std::shared_ptr<const ScheduleClock> clock,
                                        ScheduleEntry entry, Arming arming, rt::CancellationToken token,
                                        std::uint64_t serial) {
  for (;;) {
    if (!co_await clock->sleep_until(arming.next, token) || token.is_cancelled()) co_return;
    co_await run_once(entry);
    if (!arming.is_cron) {
      timers->remove_own(entry.job_id, serial);
      co_return;
    }
    if (!timers->holds(entry.job_id, serial)) co_return;  // cancelled, replaced or disposed meanwhile
    auto next = arm(*timers, *clock, entry, serial);
    if (!next) co_return;
    arming = *next;
  }
}

}  // namespace

TimerScheduleDriver::TimerScheduleDriver(rt::Executor executor, std::shared_ptr<const ScheduleClock> clock)
    : executor_(std::move(executor)), clock_(std::move(clock)), timers_(std::make_shared<Timers>()) {}

TimerScheduleDriver::~TimerScheduleDriver() { dispose(); }

std::string TimerScheduleDriver::schedule(ScheduleEntry entry) {
  std::string handle = entry.job_id;
  rt::CancellationToken token;
  auto [serial, replaced] = timers_->replace(entry.job_id, token);
  if (replaced) replaced->cancel();
  if (const auto arming = arm(*timers_, *clock_, entry, serial))
    rt::spawn(executor_, timer_task(timers_, clock_, std::move(entry), *arming, std::move(token), serial)).detach();
  return handle;
}

void TimerScheduleDriver::cancel(std::string_view handle) {
  if (auto token = timers_->take(handle)) token->cancel();
}

void TimerScheduleDriver::dispose() {
  for (const auto& token : timers_->take_all()) token.cancel();
}

std::size_t TimerScheduleDriver::timer_count() const {
  std::lock_guard lock(timers_->mutex);
  return timers_->map.size();
}

bool TimerScheduleDriver::has_timer(std::string_view job_id) const {
  std::lock_guard lock(timers_->mutex);
  return timers_->map.contains(job_id);
}

}  // namespace korvane::cron
