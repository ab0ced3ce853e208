// One current value, watched by many. The value stays readable with no
// receivers and after every sender is gone; `changed` waits for a value not
// yet seen by this receiver, and reports Closed once the senders are gone and
// nothing new is left. Senders and receivers may both be copied.
//
//   auto [tx, rx] = rt::watch<State>(State::Starting);
//   tx.send(State::Ready);
//   while (co_await rx.changed()) use(*rx.borrow_and_update());
#pragma once

#include "runtime/errors.hpp"
#include "runtime/select.hpp"
#include "runtime/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane::rt {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList waiters;
};
}  // namespace detail

// Read access to the current value; holds the channel's lock, so keep it short
// and never wait while holding it.
template <class T>
class WatchRef {
 public:
  WatchRef(std::unique_lock<std::mutex> lock, const T& v) : lock_(std::move(lock)), v_(&v) {}
  const T& operator*() const { return *v_; }
  const T* operator->() const { return v_; }

 private:
  std::unique_lock<std::mutex> lock_;
  const T* v_;
};

template <class T>
class WatchReceiver {
 public:
  class Branch {
   public:
    using value_type = std::expected<void, Closed>;
    explicit Branch(WatchReceiver& rx) : rx_(&rx) {}
    std::optional<value_type> poll(const detail::WaiterPtr& w) {
      auto& st = rx_->st_;
      std::lock_guard lock(st->mutex);
      if (st->version != rx_->seen_) {
        rx_->seen_ = st->version;
        return std::optional<value_type>(std::in_place);
      }
      if (st->senders == 0) return std::optional<value_type>(std::in_place, std::unexpect);
      reg_.ensure(st, st->mutex, st->waiters, w);
      return std::nullopt;
    }

   private:
    WatchReceiver* rx_;
    detail::Registration reg_;
  };

  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    detach();
    st_ = std::move(o.st_);
    seen_ = o.seen_;
    return *this;
  }
  ~WatchReceiver() { detach(); }

  WatchRef<T> borrow() const { return WatchRef<T>(std::unique_lock(st_->mutex), st_->value); }
  // As borrow, and marks the value seen.
  WatchRef<T> borrow_and_update() {
    std::unique_lock lock(st_->mutex);
    seen_ = st_->version;
    return WatchRef<T>(std::move(lock), st_->value);
  }
  bool has_changed() const {
    std::lock_guard lock(st_->mutex);
    return st_->version != seen_;
  }

  // Waits for a value this receiver has not seen, and marks it seen.
  boost::asio::awaitable<std::expected<void, Closed>> changed() { return wait(on_changed()); }
  // The receiver must outlive the branch.
  Branch on_changed() { return Branch(*this); }

  // Waits until the value satisfies `pred` (checked at once, then on every
  // change) and returns a copy of it; Closed when the senders go first.
  template <class Pred>
  boost::asio::awaitable<std::expected<T, Closed>> wait_for(Pred pred) {
    for (;;) {
      {
        auto v = borrow_and_update();
        if (pred(*v)) co_return std::expected<T, Closed>(*v);
      }
      if (!co_await changed()) co_return std::unexpected(Closed{});
    }
  }

 private:
  template <class>
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->mutex);
    ++st_->receivers;
    seen_ = st_->version;
  }
  void attach() {
    std::lock_guard lock(st_->mutex);
    ++st_->receivers;
  }
  void detach() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    --st_->receivers;
  }
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) { attach(); }
  WatchSender(const WatchSender& o) : st_(o.st_) { attach(); }
  WatchSender(WatchSender&& o) noexcept : st_(std::move(o.st_)) {}
  WatchSender& operator=(WatchSender o) noexcept {
    detach();
    st_ = std::move(o.st_);
    return *this;
  }
  ~WatchSender() { detach(); }

  // Replaces the value (kept also when nobody watches) and wakes the receivers.
  void send(T v) const {
    send_modify([&](T& cur) { cur = std::move(v); });
  }
  // Changes the value in place, under the channel's lock.
  template <class F>
  void send_modify(F&& f) const {
    detail::Wakeups wake;
    std::lock_guard lock(st_->mutex);
    f(st_->value);
    ++st_->version;
    st_->waiters.wake_all(wake);
  }
  WatchRef<T> borrow() const { return WatchRef<T>(std::unique_lock(st_->mutex), st_->value); }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_); }
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mutex);
    return st_->receivers;
  }

 private:
  void attach() {
    std::lock_guard lock(st_->mutex);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    detail::Wakeups wake;
    std::lock_guard lock(st_->mutex);
    if (--st_->senders == 0) st_->waiters.wake_all(wake);
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(st);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace korvane::rt
