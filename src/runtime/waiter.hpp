// The parking machinery under every waiting primitive of the runtime.
// A task that must wait registers one Waiter with the primitives it watches and
// parks; a primitive that changes notifies its registered Waiters, and the task
// wakes to look again ("wait until ready, then try to take").
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/strand.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace boost::asio {
class execution_context;
}

namespace korvane::rt::detail {

using ParkHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

class Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;

// Work a branch leaves until its task really parks: arming a timer costs a
// system call, wasted whenever another branch of the select is ready.
class BeforePark {
 public:
  virtual void before_park(const WaiterPtr& w) = 0;

 protected:
  ~BeforePark() = default;

 private:
  friend class Waiter;
  BeforePark* next_before_park_ = nullptr;
};

// Holds executors of a context (strands) that must be dropped while the
// context still exists, however long the holder itself lives.
class ExecutorHolder {
 public:
  // Called once, with the registry's lock held, when the context goes away.
  virtual void drop_executors() = 0;

 protected:
  ~ExecutorHolder() = default;

 private:
  friend class Registry;
  // Guarded by the registry's lock for this holder.
  ExecutorHolder* prev_held_ = nullptr;
  ExecutorHolder* next_held_ = nullptr;
  bool held_ = false;
};

// Every waiter and task of one execution context. When the context is
// destroyed the registry closes: parked tasks are destroyed (their destructors
// run), executors held by waiters and task handles are dropped, and later
// wakes destroy instead of resuming. Waiters are sharded to keep wakes on
// different threads apart.
class Registry {
 public:
  static std::shared_ptr<Registry> of(boost::asio::execution_context& ctx);

  // Runs `post` (which may hand work to this context) unless it is gone.
  template <class F>
  bool if_open(F&& post) {
    int here = 0;  // this thread's stack (its address) picks the lock
    return if_open_in(life_for(&here), post);
  }
  // The same, serialised with closing dropping `h`'s executors.
  template <class F>
  bool if_open_for(const ExecutorHolder* h, F&& post) {
    return if_open_in(life_for(h), post);
  }
  bool closed() const { return closed_flag_.load(std::memory_order_acquire); }
  // Task strands of this context queued in it, waiting for a thread.
  std::atomic<int>& strands_waiting() { return strands_waiting_; }

  // Registers `h` until `forget` and runs `post` under the same lock; false
  // (nothing registered, nothing run) once closed.
  template <class F>
  bool hold(ExecutorHolder* h, F&& post) {
    LifeShard& s = life_for(h);
    std::lock_guard lock(s.mutex);
    if (s.closed) return false;
    h->prev_held_ = nullptr;
    h->next_held_ = s.head;
    if (s.head) s.head->prev_held_ = h;
    s.head = h;
    h->held_ = true;
    post();
    return true;
  }
  void forget(ExecutorHolder* h);

  // Closes, then waits until every wake-up already under way has handed its
  // task over (or destroyed it) and let go of its strand and work: after
  // `close` returns, no thread touches this context for a waiter any more.
  void close();

 private:
  friend class Waiter;
  // Counts one wake-up in flight, from the moment its waiter's shard lock
  // (still held) lets it take the parked task until it is done with the
  // context. Declared before anything that holds a strand or work of it.
  class Resuming {
   public:
    explicit Resuming(Registry& reg);
    Resuming(const Resuming&) = delete;
    Resuming& operator=(const Resuming&) = delete;
    ~Resuming();

   private:
    Registry& reg_;
  };
  struct Shard {
    std::mutex mutex;
    bool closed = false;
    Waiter* head = nullptr;
  };
  // Holders, sharded like the waiters: every spawn and task end takes one.
  struct LifeShard {
    std::mutex mutex;
    bool closed = false;
    ExecutorHolder* head = nullptr;
  };
  Shard& shard_for(const void* p);
  LifeShard& life_for(const void* p);
  template <class F>
  static bool if_open_in(LifeShard& s, F& post) {
    std::lock_guard lock(s.mutex);
    if (s.closed) return false;
    post();
    return true;
  }

  std::atomic<bool> closed_flag_{false};
  std::array<LifeShard, 8> life_;
  std::array<Shard, 8> shards_;
  std::atomic<int> resuming_{0};
  std::atomic<int> strands_waiting_{0};
};

// One waiting task. `notify` may be called from any thread, any number of times;
// it resumes the task at most once per park, on the task's own executor.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  explicit Waiter(const boost::asio::any_io_executor& ex);
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  void notify();
  // The waiting task's executor, for the owner's own use while it runs.
  const boost::asio::any_io_executor& executor() const { return ex_; }

  // Owner only: forget earlier notifications before looking at the primitives.
  void reset();
  // Owner only, while polling: runs `b->before_park` should this round park.
  void before_park(BeforePark* b) {
    b->next_before_park_ = before_park_;
    before_park_ = b;
  }
  void prepare_park();
  // Owner only: notified since the last reset.
  bool notified() const { return notified_.load(std::memory_order_acquire); }
  // Parking as an asynchronous operation (see `park`).
  struct Initiate {
    template <class Handler>
    void operator()(Handler&& h, Waiter* w) const {
      // The erased handler chains its own slot onto the original one: ours
      // goes on the erased handler's slot.
      ParkHandler erased(std::forward<Handler>(h));
      auto slot = erased.get_cancellation_slot();
      if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{w->weak_from_this()});
      w->start(std::move(erased));
    }
  };
  struct Cancel {
    std::weak_ptr<Waiter> w;
    void operator()(boost::asio::cancellation_type_t type) const {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto p = w.lock()) p->cancel();
    }
  };

 private:
  friend class Registry;
  void start(ParkHandler h);
  void cancel();
  void finish(std::unique_lock<std::mutex>& lock, boost::system::error_code ec);
  void link();
  void unlink();

  // The strand of an io_context that every spawned task runs on, held typed so
  // that waking and work tracking copy no type-erased executor.
  using Strand = IoStrand;
  using TrackedWork = decltype(boost::asio::prefer(std::declval<boost::asio::io_context::executor_type>(),
                                                   boost::asio::execution::outstanding_work.tracked));
  template <class H>
  void resume_unlocked(std::unique_lock<std::mutex>& lock, H&& h);

  std::shared_ptr<Registry> reg_;
  Registry::Shard& shard_;
  // Guarded by shard_.mutex. Every waiter is linked in its shard from birth
  // until it dies or the registry closes; `handler_` is set while parked.
  // Written under the lock; `notified` reads it without.
  std::atomic<bool> notified_{false};
  std::optional<ParkHandler> handler_;
  boost::asio::any_io_executor ex_;
  boost::asio::any_io_executor work_;       // while parked, on an executor other than a Strand
  std::optional<Strand> strand_;            // ex_'s target, when it is a Strand
  std::optional<TrackedWork> strand_work_;  // while parked, on a Strand
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  bool linked_ = false;
  BeforePark* before_park_ = nullptr;  // owner only, this round's
};

// Owner only: suspends until `w` is notified since its last reset (at once when
// it already was). Throws operation_aborted when the waiting task is cancelled.
inline auto park(Waiter& w) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      Waiter::Initiate{}, boost::asio::use_awaitable, &w);
}

// Waiters to notify once the primitive's lock is released (notifying may run
// destructors of parked tasks when the runtime is gone, so never under a lock).
// Declare it before the lock guard.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    for (auto& w : list_) w->notify();
  }
  void add(const WaiterPtr& w) { list_.push_back(w); }

 private:
  boost::container::small_vector<WaiterPtr, 2> list_;
};

class Registration;

// The waiters registered with one primitive, guarded by that primitive's
// mutex. Intrusive: the registrations are the nodes, so registering allocates
// nothing.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  inline void wake_all(Wakeups& out) const;
  bool empty() const { return head_ == nullptr; }
  bool starts_with(const Registration& r) const { return head_ == &r; }

 private:
  friend class Registration;
  Registration* head_ = nullptr;
  Registration* tail_ = nullptr;
};

// A select branch's registration in one WaitList; removed when the branch goes.
// It keeps the primitive (`owner`) alive, and with it the list it is linked in.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept : owner_(std::move(o.owner_)), mutex_(o.mutex_) {
    if (!o.list_) return;
    std::lock_guard lock(*mutex_);
    list_ = std::exchange(o.list_, nullptr);
    waiter_ = std::move(o.waiter_);
    prev_ = std::exchange(o.prev_, nullptr);
    next_ = std::exchange(o.next_, nullptr);
    (prev_ ? prev_->next_ : list_->head_) = this;
    (next_ ? next_->prev_ : list_->tail_) = this;
  }
  Registration& operator=(Registration&&) = delete;
  ~Registration() { reset(); }

  // Call with `mutex` held. Registers `w` once.
  void ensure(std::shared_ptr<void> owner, std::mutex& mutex, WaitList& list, const WaiterPtr& w) {
    if (list_) return;
    owner_ = std::move(owner);
    mutex_ = &mutex;
    list_ = &list;
    waiter_ = w;
    prev_ = list.tail_;
    next_ = nullptr;
    (prev_ ? prev_->next_ : list.head_) = this;
    list.tail_ = this;
  }
  void reset() {
    if (!list_) return;
    WaiterPtr gone;  // released after the lock: it may be the waiter's last reference
    std::lock_guard lock(*mutex_);
    gone = unlink_locked();
  }
  bool linked() const { return list_ != nullptr; }
  // With the primitive's mutex held; the waiter is handed back to be released
  // after the lock.
  WaiterPtr unlink_locked() {
    if (!list_) return {};
    (prev_ ? prev_->next_ : list_->head_) = next_;
    (next_ ? next_->prev_ : list_->tail_) = prev_;
    prev_ = next_ = nullptr;
    list_ = nullptr;
    return std::move(waiter_);
  }

 private:
  friend class WaitList;
  std::shared_ptr<void> owner_;
  std::mutex* mutex_ = nullptr;
  WaitList* list_ = nullptr;  // while registered
  WaiterPtr waiter_;
  Registration* prev_ = nullptr;
  Registration* next_ = nullptr;
};

void WaitList::wake_all(Wakeups& out) const {
  for (const Registration* r = head_; r; r = r->next_) out.add(r->waiter_);
}

// A small fast random number for fair branch order, per thread.
unsigned random_below(unsigned n);

}  // namespace korvane::rt::detail
