// One sender side, many receivers, each receiving every value sent after it
// subscribed. Capacity is fixed and `send` never waits: a receiver that falls
// more than `capacity` values behind loses the oldest, learns how many it
// missed (kind lagged, `missed`), and then resumes at the oldest value kept.
// A send with no receiver is lost and reports 0. Closed once every sender is
// gone and the receiver has taken what is left.
//
//   auto [tx, rx] = rt::broadcast<Event>(4096);
//   auto rx2 = tx.subscribe();
//   tx.send(ev);                                   // number of receivers
//   auto r = co_await rx.recv();                   // Event or BroadcastError
#pragma once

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
#include <vector>

namespace korvane::rt {

struct BroadcastError {
  enum class Kind { Closed, Lagged, Empty } kind;
  std::uint64_t missed = 0;  // for Lagged: values skipped

  bool closed() const { return kind == Kind::Closed; }
  bool lagged() const { return kind == Kind::Lagged; }
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(cap) {}
  struct Slot {
    std::optional<T> value;
    std::size_t unread = 0;  // receivers that have yet to take it
  };

  std::mutex mutex;
  std::vector<Slot> ring;
  std::uint64_t next = 0;  // sequence number of the next value sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList waiters;

  std::uint64_t oldest() const { return next > ring.size() ? next - ring.size() : 0; }
  Slot& slot(std::uint64_t seq) { return ring[seq % ring.size()]; }

  // With the lock held: the value at `pos` for one receiver, or why not.
  std::expected<T, BroadcastError> take(std::uint64_t& pos) {
    if (pos < oldest()) {
      std::uint64_t missed = oldest() - pos;
      pos = oldest();
      return std::unexpected(BroadcastError{BroadcastError::Kind::Lagged, missed});
    }
    if (pos == next)
      return std::unexpected(BroadcastError{senders == 0 ? BroadcastError::Kind::Closed : BroadcastError::Kind::Empty});
    Slot& s = slot(pos++);
    if (--s.unread == 0) {
      std::expected<T, BroadcastError> v(std::move(*s.value));
      s.value.reset();
      return v;
    }
    return std::expected<T, BroadcastError>(*s.value);
  }
  // With the lock held: a receiver at `pos` leaves.
  void leave(std::uint64_t pos) {
    --receivers;
    for (std::uint64_t seq = std::max(pos, oldest()); seq < next; ++seq) {
      Slot& s = slot(seq);
      if (--s.unread == 0) s.value.reset();
    }
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  class Branch {
   public:
    using value_type = std::expected<T, BroadcastError>;
    explicit Branch(BroadcastReceiver& rx) : rx_(&rx) {}
    std::optional<value_type> poll(const detail::WaiterPtr& w) {
      auto& st = rx_->st_;
      std::lock_guard lock(st->mutex);
      auto v = st->take(rx_->pos_);
      if (!v && v.error().kind == BroadcastError::Kind::Empty) {
        reg_.ensure(st, st->mutex, st->waiters, w);
        return std::nullopt;
      }
      return std::optional<value_type>(std::move(v));
    }

   private:
    BroadcastReceiver* rx_;
    detail::Registration reg_;
  };

  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), pos_(o.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      leave();
      st_ = std::move(o.st_);
      pos_ = o.pos_;
    }
    return *this;
  }
  ~BroadcastReceiver() { leave(); }

  // The next value; Lagged (then the oldest kept value comes next), or Closed.
  boost::asio::awaitable<std::expected<T, BroadcastError>> recv() { return wait(on_recv()); }
  // The receiver must outlive the branch.
  Branch on_recv() { return Branch(*this); }
  // As recv, or Empty when nothing is there yet.
  std::expected<T, BroadcastError> try_recv() {
    std::lock_guard lock(st_->mutex);
    return st_->take(pos_);
  }
  // A new receiver that starts with the next value sent.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(st_); }

 private:
  template <class>
  friend class BroadcastSender;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->mutex);
    ++st_->receivers;
    pos_ = st_->next;
  }
  void leave() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    st_->leave(pos_);
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t pos_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) { attach(); }
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) { attach(); }
  BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    detach();
    st_ = std::move(o.st_);
    return *this;
  }
  ~BroadcastSender() { detach(); }

  // Never waits. Returns how many receivers will see `v` (0: it is lost).
  std::size_t send(T v) const {
    if (!st_) return 0;
    std::optional<T> overwritten;
    detail::Wakeups wake;
    std::lock_guard lock(st_->mutex);
    if (st_->receivers == 0) return 0;
    auto& s = st_->slot(st_->next++);
    overwritten.swap(s.value);
    s.value.emplace(std::move(v));
    s.unread = st_->receivers;
    st_->waiters.wake_all(wake);
    return st_->receivers;
  }
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(st_); }
  std::size_t receiver_count() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->mutex);
    return st_->receivers;
  }

 private:
  void attach() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    detail::Wakeups wake;
    std::lock_guard lock(st_->mutex);
    if (--st_->senders == 0) st_->waiters.wake_all(wake);
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

// `capacity` values kept (at least 1).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
  BroadcastSender<T> tx(st);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace korvane::rt
