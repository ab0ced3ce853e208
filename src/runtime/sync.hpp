// Task synchronisation: `AsyncMutex` (waiting for it suspends the task, not the
// thread) and `Notify` (wake-ups between tasks). Both are handles: copies share
// one state; guards and waits keep it alive.
//
//   auto guard = co_await mutex.lock();      // released when `guard` goes
//   notify.notify_one();  co_await notify.notified();
#pragma once

#include "runtime/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace korvane::rt {

class AsyncMutex {
  struct State;

 public:
  // Holds the lock; releases it (from any thread) when destroyed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    void unlock();
    explicit operator bool() const { return st_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  class Branch {
   public:
    using value_type = Guard;
    explicit Branch(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::optional<Guard> poll(const detail::WaiterPtr& w);

   private:
    std::shared_ptr<State> st_;
    detail::Registration reg_;
  };

  AsyncMutex();
  boost::asio::awaitable<Guard> lock() const;
  std::optional<Guard> try_lock() const;
  Branch on_lock() const { return Branch(st_); }

 private:
  std::shared_ptr<State> st_;
};

// `notify_one` leaves one permit (kept when nobody waits; permits do not add
// up) that one waiter takes; `notify_waiters` wakes every task waiting at the
// time of the call and leaves no permit.
class Notify {
  struct State;

 public:
  class Branch {
   public:
    using value_type = std::monostate;
    explicit Branch(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::optional<value_type> poll(const detail::WaiterPtr& w);

   private:
    std::shared_ptr<State> st_;
    std::optional<std::uint64_t> generation_;
    detail::Registration reg_;
  };

  Notify();
  void notify_one() const;
  void notify_waiters() const;
  boost::asio::awaitable<void> notified() const;
  Branch on_notified() const { return Branch(st_); }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace korvane::rt
