// One value from one sender to one receiver. The sender never blocks and may
// be used from any thread (host completions arrive on the engine's threads).
// A sender dropped unsent closes the channel; sending to a dropped receiver
// fails and hands the value back so its owner can release it.
//
//   auto [tx, rx] = rt::oneshot<Buf>();
//   std::move(tx).send(buf);                 // any thread
//   std::expected<Buf, rt::Closed> v = co_await rx.recv();
#pragma once

#include "runtime/errors.hpp"
#include "runtime/select.hpp"
#include "runtime/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane::rt {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_gone = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Fails, giving `v` back, when the receiver is gone (or already sent).
  std::expected<void, T> send(T v) && {
    auto st = std::move(st_);
    if (!st) return std::unexpected(std::move(v));
    detail::Wakeups wake;
    std::lock_guard lock(st->mutex);
    if (st->receiver_gone) {
      st->sender_done = true;
      return std::unexpected(std::move(v));
    }
    st->value.emplace(std::move(v));
    st->sender_done = true;
    st->waiters.wake_all(wake);
    return {};
  }
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return st_->receiver_gone;
  }

 private:
  void close() {
    if (!st_) return;
    detail::Wakeups wake;
    std::lock_guard lock(st_->mutex);
    st_->sender_done = true;
    st_->waiters.wake_all(wake);
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  class Branch {
   public:
    using value_type = std::expected<T, Closed>;
    explicit Branch(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
    std::optional<value_type> poll(const detail::WaiterPtr& w) {
      std::lock_guard lock(st_->mutex);
      if (st_->value) {
        std::optional<value_type> v(std::in_place, std::move(*st_->value));
        st_->value.reset();
        return v;
      }
      if (st_->sender_done) return std::optional<value_type>(std::in_place, std::unexpect);
      reg_.ensure(st_, st_->mutex, st_->waiters, w);
      return std::nullopt;
    }

   private:
    std::shared_ptr<detail::OneshotState<T>> st_;
    detail::Registration reg_;
  };

  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // The value, or Closed when the sender went without sending (or it was taken).
  boost::asio::awaitable<std::expected<T, Closed>> recv() { return wait(on_recv()); }
  Branch on_recv() { return Branch(st_); }
  std::expected<T, TryRecvError> try_recv() {
    if (!st_) return std::unexpected(TryRecvError::Closed);
    std::lock_guard lock(st_->mutex);
    if (st_->value) {
      std::expected<T, TryRecvError> v(std::move(*st_->value));
      st_->value.reset();
      return v;
    }
    return std::unexpected(st_->sender_done ? TryRecvError::Closed : TryRecvError::Empty);
  }

 private:
  void close() {
    if (!st_) return;
    std::optional<T> dropped;
    std::lock_guard lock(st_->mutex);
    st_->receiver_gone = true;
    dropped.swap(st_->value);
    // `dropped` is destroyed after the lock is released.
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace korvane::rt
