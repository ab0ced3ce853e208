// Time: `sleep`, deadline branches for select (`after`, `at`), `timeout` around
// any awaitable, and `join_all` of tasks within a limit.
//
//   co_await rt::sleep(100ms);
//   auto r = co_await rt::select(rx.on_recv(), rt::after(5s));   // index 1: timed out
//   std::expected<Reply, rt::TimedOut> v = co_await rt::timeout(10s, request());
#pragma once

#include "runtime/errors.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>

namespace boost::asio {
template <typename Clock, typename WaitTraits, typename Executor>
class basic_waitable_timer;
}  // namespace boost::asio

namespace korvane::rt {

using Clock = std::chrono::steady_clock;

boost::asio::awaitable<void> sleep(Clock::duration d);
boost::asio::awaitable<void> sleep_until(Clock::time_point t);

// A branch that is ready from `deadline` on.
class Deadline final : private detail::BeforePark {
 public:
  using value_type = TimedOut;
  explicit Deadline(Clock::time_point deadline);
  Deadline(Deadline&&) noexcept;
  Deadline& operator=(Deadline&&) = delete;
  ~Deadline();
  std::optional<TimedOut> poll(const detail::WaiterPtr& w);
  Clock::time_point deadline() const { return deadline_; }

 private:
  struct Timer;
  void before_park(const detail::WaiterPtr& w) override;
  Clock::time_point deadline_;
  std::unique_ptr<Timer> timer_;
};

inline Deadline at(Clock::time_point t) { return Deadline(t); }
inline Deadline after(Clock::duration d) { return Deadline(Clock::now() + d); }

// Runs `op` with a limit. When the limit passes first, `op` is cancelled and
// unwound (its destructors have run when this returns); should it still have
// produced its value, the value is returned rather than lost.
// GCC 12 pairs the delete of the inlined frame with the wrong allocation (a
// false alarm).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> timeout(Clock::duration limit, boost::asio::awaitable<T> op) {
  Deadline deadline = after(limit);
  auto child = detail::spawn_here(co_await boost::asio::this_coro::executor, std::move(op));
  struct AbortOnExit {
    Task<T>& t;
    ~AbortOnExit() { t.abort(); }
  } guard{child};
  auto first = co_await select_biased(child.on_join(), std::move(deadline));
  TaskResult<T> r = std::unexpected(TaskError{});
  if (first.index() == 0) {
    r = std::move(std::get<0>(first));
  } else {
    child.abort();
    r = co_await child.join();
  }
  if (r) {
    if constexpr (std::is_void_v<T>) co_return std::expected<void, TimedOut>();
    else co_return std::expected<T, TimedOut>(std::move(*r));
  }
  if (r.error().aborted()) co_return std::unexpected(TimedOut{});
  if (r.error().exception) std::rethrow_exception(r.error().exception);
  throw std::runtime_error(r.error().message);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Waits until every task has ended or `limit` has passed; true when all ended.
// Takes no results and aborts nothing.
template <class T>
boost::asio::awaitable<bool> join_all(std::span<Task<T>> tasks, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  for (auto& t : tasks) {
    if (!t.valid()) continue;
    auto r = co_await select_biased(t.on_finished(), at(deadline));
    if (r.index() == 1) co_return false;
  }
  co_return true;
}

}  // namespace korvane::rt
