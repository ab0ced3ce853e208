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
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace boost::asio {
class execution_context;
}

namespace korvane::rt::detail {

using ParkHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

class Waiter;

// Holds executors of a context (strands) that must be dropped while the
// context still exists, however long the holder itself lives.
class ExecutorHolder {
 public:
  // Called once, with the registry's lock held, when the context goes away.
  virtual void drop_executors() = 0;

 protected:
  ~ExecutorHolder() = default;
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
    std::lock_guard lock(life_mutex_);
    if (closed_) return false;
    post();
    return true;
  }
  bool closed() const;

  // Registers `h` until `forget`; false (and not registered) once closed.
  bool hold(ExecutorHolder* h, std::list<ExecutorHolder*>::iterator& where);
  void forget(std::list<ExecutorHolder*>::iterator where);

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
  Shard& shard_for(const void* p);

  mutable std::mutex life_mutex_;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};  // closed_, readable without the lock
  std::list<ExecutorHolder*> holders_;
  std::array<Shard, 8> shards_;
  std::atomic<int> resuming_{0};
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
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using TrackedWork = decltype(boost::asio::prefer(std::declval<boost::asio::io_context::executor_type>(),
                                                   boost::asio::execution::outstanding_work.tracked));
  template <class H>
  void resume_unlocked(std::unique_lock<std::mutex>& lock, H&& h);

  std::shared_ptr<Registry> reg_;
  Registry::Shard& shard_;
  // Guarded by shard_.mutex. Every waiter is linked in its shard from birth
  // until it dies or the registry closes; `handler_` is set while parked.
  bool notified_ = false;
  std::optional<ParkHandler> handler_;
  boost::asio::any_io_executor ex_;
  boost::asio::any_io_executor work_;       // while parked, on an executor other than a Strand
  std::optional<Strand> strand_;            // ex_'s target, when it is a Strand
  std::optional<TrackedWork> strand_work_;  // while parked, on a Strand
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  bool linked_ = false;
};

// Owner only: suspends until `w` is notified since its last reset (at once when
// it already was). Throws operation_aborted when the waiting task is cancelled.
inline auto park(Waiter& w) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      Waiter::Initiate{}, boost::asio::use_awaitable, &w);
}

using WaiterPtr = std::shared_ptr<Waiter>;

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

// The waiters registered with one primitive, guarded by that primitive's mutex.
class WaitList {
 public:
  using Hook = std::list<WaiterPtr>::iterator;
  Hook add(const WaiterPtr& w) { return list_.insert(list_.end(), w); }
  void remove(Hook h) { list_.erase(h); }
  void wake_all(Wakeups& out) const {
    for (auto& w : list_) out.add(w);
  }
  bool empty() const { return list_.empty(); }

 private:
  std::list<WaiterPtr> list_;
};

// A select branch's registration in one WaitList; removed when the branch goes.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept
      : owner_(std::move(o.owner_)), mutex_(o.mutex_), list_(o.list_), hook_(std::exchange(o.hook_, std::nullopt)) {}
  Registration& operator=(Registration&&) = delete;
  ~Registration() { reset(); }

  // Call with `mutex` held. Registers `w` once.
  void ensure(std::shared_ptr<void> owner, std::mutex& mutex, WaitList& list, const WaiterPtr& w) {
    if (hook_) return;
    owner_ = std::move(owner);
    mutex_ = &mutex;
    list_ = &list;
    hook_ = list.add(w);
  }
  void reset() {
    if (!hook_) return;
    std::lock_guard lock(*mutex_);
    list_->remove(*hook_);
    hook_.reset();
  }

 private:
  std::shared_ptr<void> owner_;
  std::mutex* mutex_ = nullptr;
  WaitList* list_ = nullptr;
  std::optional<WaitList::Hook> hook_;
};

// A small fast random number for fair branch order, per thread.
unsigned random_below(unsigned n);

}  // namespace korvane::rt::detail
