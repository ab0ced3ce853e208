/*
 * Waiting here is a poll under a short `std::mutex`: it takes what is available or registers the
 * waiter under that same lock, so no release or notification slips in between. Releasing or
 * notifying changes the state, then wakes every waiter, and each polls again.
 */
#include "runtime/sync.hpp"

#include "runtime/select.hpp"

#include <mutex>

namespace korvane::rt {

struct AsyncMutex::State {
  std::mutex mutex;
  bool locked = false;
  detail::WaitList waiters;
};

AsyncMutex::AsyncMutex() : st_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    st_ = std::move(o.st_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  // Emptying `st_` first makes a second unlock a no-op; the local outlives `lock`, so the mutex is
  // not destroyed while held.
  auto st = std::move(st_);
  if (!st) return;
  detail::Wakeups wake;
  std::lock_guard lock(st->mutex);
  st->locked = false;
  // Every waiter looks again and one wins: a waiter that left meanwhile (a
  // select that took another branch) cannot swallow the hand-over.
  st->waiters.wake_all(wake);
}

std::optional<AsyncMutex::Guard> AsyncMutex::Branch::poll(const detail::WaiterPtr& w) {
  std::lock_guard lock(st_->mutex);
  // No queue order: a newcomer can take the lock ahead of tasks already waiting.
  if (!st_->locked) {
    st_->locked = true;
    return Guard(st_);
  }
  reg_.ensure(st_, st_->mutex, st_->waiters, w);
  return std::nullopt;
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() const { co_return co_await wait(on_lock()); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() const {
  std::lock_guard lock(st_->mutex);
  if (st_->locked) return std::nullopt;
  st_->locked = true;
  return Guard(st_);
}

struct Notify::State {
  std::mutex mutex;
  bool permit = false;
  std::uint64_t generation = 0;
  detail::WaitList waiters;
};

Notify::Notify() : st_(std::make_shared<State>()) {}

void Notify::notify_one() const {
  // Declared before `lock`, so it is destroyed after the mutex is released.
  detail::Wakeups wake;
  std::lock_guard lock(st_->mutex);
  st_->permit = true;
  st_->waiters.wake_all(wake);
}

void Notify::notify_waiters() const {
  detail::Wakeups wake;
  std::lock_guard lock(st_->mutex);
  ++st_->generation;
  st_->waiters.wake_all(wake);
}

std::optional<std::monostate> Notify::Branch::poll(const detail::WaiterPtr& w) {
  std::lock_guard lock(st_->mutex);
  // Checked before the permit, so a waiter released by `notify_waiters` leaves the permit for
  // another.
  if (generation_ && *generation_ != st_->generation) return std::monostate{};
  if (st_->permit) {
    st_->permit = false;
    return std::monostate{};
  }
  // Set once, at the first unready poll: with 4 stored, `notify_waiters` makes it 5 and the next
  // poll succeeds.
  if (!generation_) generation_ = st_->generation;
  reg_.ensure(st_, st_->mutex, st_->waiters, w);
  return std::nullopt;
}

boost::asio::awaitable<void> Notify::notified() const { co_await wait(on_notified()); }

}  // namespace korvane::rt
