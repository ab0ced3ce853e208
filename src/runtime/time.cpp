/*
 * Sleeps suspend on a steady timer; a Deadline instead answers each poll from the clock and arms
 * one timer, at most, when its task parks.
 */
#include "runtime/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::rt {

namespace asio = boost::asio;

asio::awaitable<void> sleep(Clock::duration d) { co_await sleep_until(Clock::now() + d); }

asio::awaitable<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Deadline::Timer {
  explicit Timer(const asio::any_io_executor& ex, Clock::time_point t) : timer(ex, t) {}
  asio::steady_timer timer;
};

Deadline::Deadline(Clock::time_point deadline) : deadline_(deadline) {}
// Defaulted here because deleting through the unique_ptr needs Timer complete.
Deadline::Deadline(Deadline&&) noexcept = default;
Deadline::~Deadline() = default;

std::optional<TimedOut> Deadline::poll(const detail::WaiterPtr& w) {
  if (Clock::now() >= deadline_) return TimedOut{};
  // The waiter keeps this raw pointer, so the Deadline must stay in place until the round parks or
  // is reset.
  if (!timer_) w->before_park(this);
  return std::nullopt;
}

void Deadline::before_park(const detail::WaiterPtr& w) {
  if (timer_) return;
  // The timer runs on the waiting task's executor and only notifies it.
  timer_ = std::make_unique<Timer>(w->executor(), deadline_);
  // Destroying the timer cancels the wait, yet the handler still notifies; only poll's clock check
  // decides a timeout.
  timer_->timer.async_wait([w](const boost::system::error_code&) { w->notify(); });
}

}  // namespace korvane::rt
