// Many senders, one receiver, first in first out. `mpsc<T>(n)` is bounded:
// `send` waits for space. `unbounded<T>()` never waits: `send` is a plain call,
// usable from any thread. Sending fails, giving the value back, once the
// receiver is gone or closed; `recv` gives nullopt when every sender is gone
// and the queue is drained. Copies of a sender are more senders.
//
//   auto [tx, rx] = rt::unbounded<Job>();
//   tx.send(job);
//   while (auto job = co_await rx.recv()) serve(*job);
#pragma once

#include "runtime/errors.hpp"
#include "runtime/select.hpp"
#include "runtime/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane::rt {

template <class T>
struct TrySendError {
  enum class Kind { Full, Closed } kind;
  T value;
};

namespace detail {

template <class T>
struct MpscState {
  explicit MpscState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool closed = false;  // receiver gone or closed
  WaitList recv_waiters, send_waiters;

  // With the lock held: queue `v` or say why not. Senders that wait for room
  // are served in the order they began to wait, and no later send overtakes
  // them: `turn` is the waiting sender's registration, none for a sender that
  // does not wait.
  std::optional<typename TrySendError<T>::Kind> push(T& v, Wakeups& wake, const Registration* turn = nullptr) {
    if (closed) return TrySendError<T>::Kind::Closed;
    const bool first = send_waiters.empty() || (turn && send_waiters.starts_with(*turn));
    if (!first || queue.size() >= capacity) return TrySendError<T>::Kind::Full;
    queue.push_back(std::move(v));
    recv_waiters.wake_all(wake);
    return std::nullopt;
  }
};

// Counts itself among the senders while it holds the state.
template <class T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<MpscState<T>> st) : st_(std::move(st)) { attach(); }
  SenderBase(const SenderBase& o) : st_(o.st_) { attach(); }
  SenderBase(SenderBase&& o) noexcept : st_(std::move(o.st_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    detach();
    st_ = std::move(o.st_);
    return *this;
  }
  ~SenderBase() { detach(); }

  // The receiver is gone or closed.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return st_->closed;
  }

 protected:
  void attach() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    Wakeups wake;
    std::lock_guard lock(st_->mutex);
    if (--st_->senders == 0) st_->recv_waiters.wake_all(wake);
  }
  std::expected<void, TrySendError<T>> try_push(T v) const {
    if (!st_) return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(v)});
    Wakeups wake;
    std::lock_guard lock(st_->mutex);
    if (auto why = st_->push(v, wake)) return std::unexpected(TrySendError<T>{*why, std::move(v)});
    return {};
  }
  std::shared_ptr<MpscState<T>> st_;
};

template <class T>
class SendBranch {
 public:
  using value_type = std::expected<void, T>;
  SendBranch(std::shared_ptr<MpscState<T>> st, T v) : st_(std::move(st)), value_(std::move(v)) {}
  SendBranch(SendBranch&&) noexcept = default;
  // A waiting sender that leaves (sent, or dropped by a select) lets the next
  // one take its turn.
  ~SendBranch() { leave(); }
  std::optional<value_type> poll(const WaiterPtr& w) {
    if (!st_) return std::optional<value_type>(std::in_place, std::unexpect, std::move(value_));
    std::optional<value_type> done;
    {
      Wakeups wake;
      std::lock_guard lock(st_->mutex);
      auto why = st_->push(value_, wake, reg_.linked() ? &reg_ : nullptr);
      if (!why) done.emplace();
      else if (*why == TrySendError<T>::Kind::Closed) done.emplace(std::unexpect, std::move(value_));
      else reg_.ensure(st_, st_->mutex, st_->send_waiters, w);
    }
    if (done) leave();
    return done;
  }

 private:
  void leave() {
    if (!reg_.linked()) return;
    WaiterPtr gone;
    Wakeups wake;
    std::lock_guard lock(st_->mutex);
    gone = reg_.unlink_locked();
    if (!st_->send_waiters.empty() && (st_->closed || st_->queue.size() < st_->capacity))
      st_->send_waiters.wake_all(wake);
  }

  std::shared_ptr<MpscState<T>> st_;
  T value_;
  Registration reg_;
};

}  // namespace detail

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;
  // Waits for space; fails, giving `v` back, when the receiver is gone.
  boost::asio::awaitable<std::expected<void, T>> send(T v) {
    return wait(detail::SendBranch<T>(this->st_, std::move(v)));
  }
  std::expected<void, TrySendError<T>> try_send(T v) { return this->try_push(std::move(v)); }
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;
  // Never waits; fails, giving `v` back, when the receiver is gone.
  std::expected<void, T> send(T v) const {
    auto r = this->try_push(std::move(v));
    if (!r) return std::unexpected(std::move(r.error().value));
    return {};
  }
};

template <class T>
class Receiver {
 public:
  class Branch {
   public:
    using value_type = std::optional<T>;
    explicit Branch(std::shared_ptr<detail::MpscState<T>> st) : st_(std::move(st)) {}
    std::optional<value_type> poll(const detail::WaiterPtr& w) {
      detail::Wakeups wake;
      std::lock_guard lock(st_->mutex);
      if (!st_->queue.empty()) {
        std::optional<value_type> v(std::in_place, std::move(st_->queue.front()));
        st_->queue.pop_front();
        st_->send_waiters.wake_all(wake);
        return v;
      }
      if (st_->senders == 0 || st_->closed) return std::optional<value_type>(std::in_place, std::nullopt);
      reg_.ensure(st_, st_->mutex, st_->recv_waiters, w);
      return std::nullopt;
    }

   private:
    std::shared_ptr<detail::MpscState<T>> st_;
    detail::Registration reg_;
  };

  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::MpscState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next value, or nullopt once every sender is gone (or closed) and drained.
  boost::asio::awaitable<std::optional<T>> recv() { return wait(on_recv()); }
  Branch on_recv() { return Branch(st_); }
  std::expected<T, TryRecvError> try_recv() {
    if (!st_) return std::unexpected(TryRecvError::Closed);
    detail::Wakeups wake;
    std::lock_guard lock(st_->mutex);
    if (!st_->queue.empty()) {
      std::expected<T, TryRecvError> v(std::move(st_->queue.front()));
      st_->queue.pop_front();
      st_->send_waiters.wake_all(wake);
      return v;
    }
    return std::unexpected(st_->senders == 0 || st_->closed ? TryRecvError::Closed : TryRecvError::Empty);
  }
  // Refuses further sends; what is queued can still be received.
  void close() {
    if (!st_) return;
    detail::Wakeups wake;
    std::lock_guard lock(st_->mutex);
    st_->closed = true;
    st_->send_waiters.wake_all(wake);
  }
  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->mutex);
    return st_->queue.size();
  }

 private:
  void drop() {
    if (!st_) return;
    std::deque<T> dropped;
    detail::Wakeups wake;
    std::lock_guard lock(st_->mutex);
    st_->closed = true;
    dropped.swap(st_->queue);
    st_->send_waiters.wake_all(wake);
  }
  std::shared_ptr<detail::MpscState<T>> st_;
};

// Bounded: at most `capacity` (at least 1) values queued.
template <class T>
std::pair<Sender<T>, Receiver<T>> mpsc(std::size_t capacity) {
  auto st = std::make_shared<detail::MpscState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded() {
  auto st = std::make_shared<detail::MpscState<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

}  // namespace korvane::rt
