// The executor every task runs on: its handlers run one at a time, in order,
// like an Asio strand, but scheduled to keep a task on the thread that woke
// it. A task woken (or spawned) by another task running on a worker of the
// same context goes to that worker's "next" slot and runs there as soon as
// the current task's handlers are done; a strand with handlers left keeps
// running them. Both are bounded, the rest goes through the io_context. Woken
// from any other thread, the strand is posted to the io_context, unless that
// thread gathers its wakes (`GatherWakes`: a plain handler of the context,
// such as the transport's reader, whose woken tasks then run after it on the
// same thread instead of waking idle ones).
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/require.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvane::rt::detail {

class StrandCore;
using StrandPtr = std::shared_ptr<StrandCore>;

class GatherWakes;

class StrandCore {
 public:
  // A queued handler; `complete` frees it, then runs it when `invoke`.
  struct Op {
    void (*complete)(Op*, bool invoke);
    Op* next = nullptr;
  };

  // `waiting` counts the strands of `ctx` queued in it; it lives as long as
  // the context.
  StrandCore(boost::asio::io_context& ctx, std::atomic<int>& waiting) : ctx_(ctx), waiting_(waiting) {}
  StrandCore(const StrandCore&) = delete;
  StrandCore& operator=(const StrandCore&) = delete;
  ~StrandCore();

  boost::asio::io_context& context() const { return ctx_; }
  bool running_in_this_thread() const;

  // Queues `op` and, when the strand was idle, schedules it: on this
  // thread's next slot (unless other strands wait in the context: it does
  // not jump ahead of them), inline when `may_run_here` (a dispatch from a
  // thread running the context, outside any task), or by posting to the
  // context.
  static void enqueue(const StrandPtr& s, Op* op, bool may_run_here, bool continuation);
  // Queues `op` from a handler of this strand, which then yields: the strand
  // goes behind the work this thread has queued (a task deferring to itself
  // lets the tasks it woke run first).
  void enqueue_yield(Op* op);

 private:
  friend class GatherWakes;
  struct Invoker;
  struct Batch;
  struct Loop;

  static void run(StrandPtr s);
  static void post(StrandPtr s, bool continuation);
  // One op of the context that runs `strands` in turn.
  static void post_batch(std::vector<StrandPtr> strands);
  bool run_batch(Loop& loop);
  void push(Op* op);
  Op* pop_or_release();
  bool release();
  void abandon();

  boost::asio::io_context& ctx_;
  std::atomic<int>& waiting_;
  std::mutex mutex_;
  Op* head_ = nullptr;  // guarded by mutex_
  Op* tail_ = nullptr;  // guarded by mutex_
  // Guarded by mutex_: a run of this strand is queued, slotted or under way;
  // it clears only with the queue empty.
  bool scheduled_ = false;
};

template <class F>
struct StrandOp final : StrandCore::Op {
  using Alloc = boost::asio::recycling_allocator<StrandOp>;
  F f;

  template <class G>
  explicit StrandOp(G&& g) : Op{&StrandOp::complete}, f(std::forward<G>(g)) {}

  template <class G>
  static StrandOp* make(G&& g) {
    Alloc alloc;
    StrandOp* p = alloc.allocate(1);
    try {
      return new (p) StrandOp(std::forward<G>(g));
    } catch (...) {
      alloc.deallocate(p, 1);
      throw;
    }
  }
  // Freed before it runs: the handler may queue the next one in its place.
  static void complete(Op* base, bool invoke) {
    auto* self = static_cast<StrandOp*>(base);
    F fn(std::move(self->f));
    self->~StrandOp();
    Alloc().deallocate(self, 1);
    if (invoke) std::move(fn)();
  }
};

// `Inner` is an executor of the io_context, carrying the blocking,
// relationship, work and allocator properties asked for.
template <class Inner>
class TaskStrand {
 public:
  using inner_executor_type = Inner;

  TaskStrand(const Inner& inner, StrandPtr core) : inner_(inner), core_(std::move(core)) {}

  const Inner& get_inner_executor() const noexcept { return inner_; }
  bool running_in_this_thread() const noexcept { return core_->running_in_this_thread(); }

  template <class P>
    requires boost::asio::can_query<const Inner&, P>::value
  auto query(const P& p) const
      -> std::conditional_t<std::is_convertible_v<P, boost::asio::execution::blocking_t>,
                            boost::asio::execution::blocking_t,
                            typename boost::asio::query_result<const Inner&, P>::type> {
    if constexpr (std::is_convertible_v<P, boost::asio::execution::blocking_t>) {
      boost::asio::execution::blocking_t b = boost::asio::query(inner_, p);
      return b == boost::asio::execution::blocking.always ? boost::asio::execution::blocking.possibly : b;
    } else {
      return boost::asio::query(inner_, p);
    }
  }

  template <class P>
    requires(boost::asio::can_require<const Inner&, P>::value &&
             !std::is_convertible_v<P, boost::asio::execution::blocking_t::always_t>)
  auto require(const P& p) const {
    return with(boost::asio::require(inner_, p));
  }

  template <class P>
    requires(boost::asio::can_prefer<const Inner&, P>::value &&
             !std::is_convertible_v<P, boost::asio::execution::blocking_t::always_t>)
  auto prefer(const P& p) const {
    return with(boost::asio::prefer(inner_, p));
  }

  template <class F>
  void execute(F&& f) const {
    namespace ex = boost::asio::execution;
    const bool possibly = boost::asio::query(inner_, ex::blocking) != ex::blocking.never;
    if (possibly && core_->running_in_this_thread()) {
      std::decay_t<F> fn(std::forward<F>(f));
      std::move(fn)();
      return;
    }
    const bool continuation = boost::asio::query(inner_, ex::relationship) == ex::relationship.continuation;
    auto* op = StrandOp<std::decay_t<F>>::make(std::forward<F>(f));
    if (continuation && !possibly && core_->running_in_this_thread()) core_->enqueue_yield(op);
    else StrandCore::enqueue(core_, op, possibly && inner_.running_in_this_thread(), continuation);
  }

  friend bool operator==(const TaskStrand& a, const TaskStrand& b) noexcept { return a.core_ == b.core_; }
  friend bool operator!=(const TaskStrand& a, const TaskStrand& b) noexcept { return a.core_ != b.core_; }

 private:
  template <class>
  friend class TaskStrand;

  // The same strand over another form of the inner executor.
  template <class E>
  TaskStrand<std::decay_t<E>> with(E&& inner) const {
    return TaskStrand<std::decay_t<E>>(std::forward<E>(inner), core_);
  }

  Inner inner_;
  StrandPtr core_;
};

using IoStrand = TaskStrand<boost::asio::io_context::executor_type>;

// While alive on a thread running `ctx` outside any task, the strands that
// this thread wakes are gathered (up to a bound) and `finish` runs them here,
// in the order they were woken; the strands that those wake in turn (a
// request's writer) join the end of the list, so that they run once after
// the whole burst instead of after each. Past the first bound, woken strands
// run after the handler, one after another in a single op of the context
// (one thread woken, not one per strand); past the last, they are scheduled
// as usual. Whatever is left unrun (`finish` not reached) is posted when it
// goes.
class GatherWakes {
 public:
  explicit GatherWakes(boost::asio::io_context& ctx);
  GatherWakes(const GatherWakes&) = delete;
  GatherWakes& operator=(const GatherWakes&) = delete;
  ~GatherWakes();
  void finish();

 private:
  friend class StrandCore;
  // False when over the bound: `s` is then scheduled as usual.
  bool take(const StrandPtr& s);
  void stop_gathering();
  std::unique_ptr<StrandCore::Loop> loop_;
  std::vector<StrandPtr> gathered_;
  std::vector<StrandPtr> overflow_;  // run after the handler, in one op
  std::size_t next_ = 0;             // the first of `gathered_` not yet run
  bool draining_ = false;            // `finish` runs the list
};

inline IoStrand make_task_strand(const boost::asio::io_context::executor_type& ex, std::atomic<int>& waiting) {
  return IoStrand(ex, std::make_shared<StrandCore>(ex.context(), waiting));
}

}  // namespace korvane::rt::detail
